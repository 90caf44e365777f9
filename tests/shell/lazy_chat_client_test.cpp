// A server started in this process maps no libcurl until the first contact message goes out: that library
// and the ones it pulls in are most of an idle server's memory. A program of its own, because a test that
// sent a message earlier in the same process would have loaded it already; the program doesn't link libcurl.

#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "contact/fake_bot_api.hpp"
#include "contact/telegram.hpp"
#include "server.hpp"
#include "support/loopback.hpp"

namespace {

bool curlMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, std::size_t, void*) {
               std::string_view path = info->dlpi_name ? info->dlpi_name : "";
               return path.find("libcurl") != std::string_view::npos ? 1 : 0;
             },
             nullptr) != 0;
}

std::filesystem::path siteTemplates() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  return std::filesystem::path(source ? source : "../..") / "templates";
}

std::optional<testsupport::Answer> ask(std::uint16_t port, const std::string& request) {
  testsupport::RawClient client(port);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  return client.read();
}

TEST(LazyChatClient, AnIdleServerLoadsLibcurlOnlyForTheFirstMessage) {
  ASSERT_FALSE(curlMapped()) << "libcurl is linked into the test program";
  contacttest::FakeBotApi bot;
  auto templates = tmpl::parseGlob((siteTemplates() / "*.html").string());
  ASSERT_TRUE(templates) << templates.error().message;
  Server server(Config{}, std::move(*templates), contact::ContactSettings{},
                std::make_unique<contact::TelegramNotifier>(
                    contact::TelegramSettings{bot.url(), "123456:token", "-1001234"}));
  server.setupRoutes();
  testsupport::RunningServer running(server.routes());
  ASSERT_NE(running.port(), 0);

  // Serving pages, the contact form among them, needs no libcurl.
  for (const char* target : {"/health", "/", "/contact"}) {
    auto page = ask(running.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(page) << target;
    EXPECT_EQ(page->status, 200) << target;
  }
  EXPECT_FALSE(curlMapped());

  std::string form = "name=Piet&email=p%40x.nl&message=Hallo";
  auto sent = ask(running.port(),
                  "POST /contact HTTP/1.1\r\nHost: x\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_NE(sent->body.find(contact::kThankYouText), std::string::npos) << sent->body;
  EXPECT_EQ(bot.received().size(), 1u);
  EXPECT_TRUE(curlMapped());
}

}  // namespace
