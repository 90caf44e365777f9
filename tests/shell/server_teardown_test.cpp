// Taking the Server down while a chat call is still running: the call's job uses the contact page's chat
// target and the submission table, so all of that has to stay until the job has ended. The fault shows as
// a use of freed memory in sanitized builds.

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "contact/fake_bot_api.hpp"
#include "contact/telegram.hpp"
#include "server.hpp"
#include "support/memory_body.hpp"
#include "support/run_task.hpp"
#include "web/http/target.hpp"

namespace {

using namespace std::chrono_literals;

std::filesystem::path siteTemplates() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  return std::filesystem::path(source ? source : "../..") / "templates";
}

TEST(ServerTeardown, ChatCallStillRunningDoesNotUseTheDestroyedContactPage) {
  // The answer would come only after the Server has begun to go: the call is cut off then, and its outcome
  // recorded and the handler resumed while the contact page and the table are still there.
  contacttest::FakeBotApi bot(contacttest::FakeAnswer{
      .status = 400, .body = R"({"ok":false,"description":"Bad Request"})", .held = true});
  auto templates = tmpl::parseGlob((siteTemplates() / "*.html").string());
  ASSERT_TRUE(templates) << templates.error().message;
  auto notifier = std::make_unique<contact::TelegramNotifier>(
      contact::TelegramSettings{bot.url(), "123456:a-token-long-enough-for-the-heap", "-1001234"});
  auto server = std::make_unique<Server>(Config{}, std::move(*templates), contact::ContactSettings{},
                                         std::move(notifier));
  server->setupRoutes();

  web::Request request;
  request.method = "POST";
  request.target = "/contact";
  ASSERT_TRUE(web::splitTarget(request));
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.remoteAddr = "192.0.2.9:4000";
  testsupport::MemoryBody body("name=Piet&email=p%40x.nl&message=Hallo");
  request.body = &body;
  web::Router::Decision decision = server->routes().route(request);
  ASSERT_NE(decision.handler, nullptr);
  ASSERT_NE(decision.handler->waiting(), nullptr);

  std::future<web::Response> answered = testsupport::start((*decision.handler->waiting())(request));
  ASSERT_TRUE(bot.waitForRequests(1));

  // The answer comes only once the Server's destruction is under way.
  std::thread releaser([&bot] {
    std::this_thread::sleep_for(200ms);
    bot.release();
  });
  server.reset();
  releaser.join();

  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  web::Response response = answered.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find(contact::kSendErrorText), std::string::npos);
}

}  // namespace
