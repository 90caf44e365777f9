// Contact submissions through the real server binary, with a stand-in Bot API on loopback.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "contact/fake_bot_api.hpp"
#include "support.hpp"

namespace {

using contacttest::FakeAnswer;
using contacttest::FakeBotApi;

constexpr const char* kToken = "123456:secret-token";
// The form answers with status 200 whether a message was sent, held back or failed, so the tests
// tell the outcomes apart by these three texts. They have to match the server's wording exactly.
constexpr const char* kThankYou = "Bedankt voor uw bericht! We nemen zo snel mogelijk contact met u op.";
constexpr const char* kCooldown =
    "U hebt recent al een bericht verstuurd. Probeer het over een paar minuten opnieuw.";
constexpr const char* kSendError =
    "Er is een fout opgetreden bij het versturen van uw bericht. Probeer het later opnieuw.";

class ContactThroughServer : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // The server runs in a directory of its own with a copy of the templates, so each test starts
    // with fresh state and an empty cooldown table.
    fs::copy(e2e::sourceDir() / "templates", dir_.path() / "templates", fs::copy_options::recursive);
    std::string why;
    // The fake API is a member and already has its address when SetUp runs, which the server needs
    // in its environment. The proxy variables are emptied so that those of the machine can't
    // redirect the calls.
    server_ = e2e::ServerProcess::startListening(dir_.path(),
                                                 {{"SHUTDOWN_TIMEOUT", "1"},
                                                  {"TELEGRAM_BOT_TOKEN", kToken},
                                                  {"TELEGRAM_CHAT_ID", "-1001234"},
                                                  {"TELEGRAM_API_URL", bot_.url()},
                                                  {"HTTP_PROXY", ""},
                                                  {"http_proxy", ""}},
                                                 &why);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without checking it.
    ASSERT_NE(server_, nullptr) << why;
    port_ = server_->port();
  }

  // A submission from the client that the proxy header names (the test's peer is a trusted loopback proxy).
  e2e::HttpResponse submit(const std::string& client,
                           const std::string& form = "name=Piet&email=p%40x.nl&message=Hallo") {
    // Cooldowns are kept per client, so a test picks a new address in the header to start clean
    // and repeats one to meet its cooldown. The %40 in the default form is an encoded @.
    return e2e::request(port_, "POST", "/contact",
                        {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", client}},
                        form);
  }

  // Members are destroyed in reverse order: the server object goes first, then its directory and
  // the fake API it talks to.
  FakeBotApi bot_;
  e2e::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
};

TEST_F(ContactThroughServer, SuccessSendsOnceThenCoolsDown) {
  auto first = submit("198.51.100.1");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(kThankYou), std::string::npos);
  ASSERT_TRUE(bot_.waitForRequests(1));
  auto sent = bot_.received().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // rfind with position 0 can match only at the start, which makes this a starts-with test. The
  // text after it is left open.
  EXPECT_EQ(sent.body.rfind(R"({"chat_id":"-1001234","parse_mode":"Markdown","text":)", 0), 0u) << sent.body;

  auto second = submit("198.51.100.1");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find(kCooldown), std::string::npos);
  // Another client is not held back.
  EXPECT_NE(submit("198.51.100.2").body.find(kThankYou), std::string::npos);
  // Three submissions, two requests: the one held back by the cooldown never reached the chat
  // service.
  EXPECT_EQ(bot_.received().size(), 2u);
  // Success logs nothing beyond the start line.
  EXPECT_EQ(server_->logLines().size(), 1u) << server_->stderrText();
}

// libcurl and the libraries it pulls in are most of an idle server's memory: mapped only once a message goes.
TEST_F(ContactThroughServer, LibcurlIsLoadedOnlyWhenTheFirstMessageGoesOut) {
  // Linux lists each file mapped into a process in /proc/<pid>/maps, so a loaded library shows
  // there by name. If the file can't be read the result is false, and the last check of the test
  // then fails.
  auto curlMapped = [this] {
    std::ifstream maps("/proc/" + std::to_string(server_->pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find("libcurl") != std::string::npos) return true;
    return false;
  };
  // Serving the form page first shows that handling a request alone doesn't load the library; only
  // the submission after it does.
  EXPECT_EQ(e2e::request(port_, "GET", "/contact").status, 200);
  EXPECT_FALSE(curlMapped());
  EXPECT_NE(submit("198.51.100.1").body.find(kThankYou), std::string::npos);
  EXPECT_TRUE(curlMapped());
}

TEST_F(ContactThroughServer, RefusedMessageShowsTheErrorAndLogsWithoutTheToken) {
  bot_.setAnswer(
      FakeAnswer{.status = 400, .body = R"({"ok":false,"description":"Bad Request: chat not found"})"});
  auto r = submit("198.51.100.3");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(kSendError), std::string::npos);
  EXPECT_NE(r.body.find("value=\"Piet\""), std::string::npos) << "the form is filled in again";
  auto lines = server_->logLines();
  // The start line plus a single line for the refused message.
  ASSERT_EQ(lines.size(), 2u) << server_->stderrText();
  EXPECT_NE(lines[1].find("Error sending message to Telegram: Telegram API error: "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("Status Code: 400"), std::string::npos) << lines[1];
  // Searches all of the error output, not just the logged line, so the secret can't slip out
  // elsewhere.
  EXPECT_EQ(server_->stderrText().find("secret-token"), std::string::npos);
  // A failure starts no cooldown.
  bot_.setAnswer(FakeAnswer{});
  EXPECT_NE(submit("198.51.100.3").body.find(kThankYou), std::string::npos);
}

TEST_F(ContactThroughServer, VisitorWhoLeavesDuringTheCallStillStartsTheCooldown) {
  bot_.setAnswer(FakeAnswer{.held = true});
  // The request is written out by hand because the client has to leave early. Content-Length must
  // stay equal to the body: 9 + 1 + 14 + 1 + 13 = 38 bytes.
  std::string raw =
      "POST /contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "X-Forwarded-For: 198.51.100.4\r\nContent-Length: 38\r\n\r\nname=Piet&email=p%40x.nl&message=Hallo";
  // Sends the submission and hangs up long before the chat service answers.
  e2e::exchange(port_, raw, std::chrono::milliseconds(100));
  // Only once the fake has the request is it certain that the call was under way; then the held
  // answer is let go.
  ASSERT_TRUE(bot_.waitForRequests(1));
  bot_.release();
  // The call ran to its end and its success counts, though nobody was left to see the page.
  bool cooling = false;
  // The result arrives in the background, so it is polled, 100 times with 20 ms between. The probe
  // is an empty form: it can show the cooldown page but isn't itself sent, as the final count of
  // one request confirms.
  for (int i = 0; i < 100 && !cooling; ++i) {
    cooling = submit("198.51.100.4", "name=&email=&message=").body.find(kCooldown) != std::string::npos;
    if (!cooling) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(cooling);
  EXPECT_EQ(bot_.received().size(), 1u);
}

TEST_F(ContactThroughServer, StopAnswersAndLogsEveryHangingChatCallWithinTheGraceTime) {
  bot_.setAnswer(FakeAnswer{.silent = true});
  std::vector<e2e::HttpResponse> pages(3);
  std::vector<std::thread> visitors;
  for (std::size_t i = 0; i < pages.size(); ++i)
    visitors.emplace_back([this, &pages, i] {
      // A visitor who waits for the answer however long the stop takes.
      std::string raw =
          "POST /contact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nX-Forwarded-For: 198.51.100." +
          std::to_string(60 + i) + "\r\nContent-Length: 38\r\n\r\nname=Piet&email=p%40x.nl&message=Hallo";
      std::vector<e2e::HttpResponse> answers =
          e2e::parseResponses(e2e::exchange(port_, raw, std::chrono::seconds(10)));
      if (!answers.empty()) pages[i] = answers.front();
    });
  // The chat's queue sends one message at a time: the first hangs, the others wait for their turn. A second
  // is plenty for them to be in the queue too.
  ASSERT_TRUE(bot_.waitForRequests(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server_->signal(SIGTERM);
  // The grace time is 1 second (SHUTDOWN_TIMEOUT); the chat call alone could take 30.
  auto status = server_->waitForExit(std::chrono::seconds(10));
  for (std::thread& visitor : visitors) visitor.join();
  ASSERT_TRUE(status.has_value()) << "still running after the grace time";
  EXPECT_EQ(*status, 0);
  // Each visitor learns to try again, and each submission that was not sent is in the log.
  for (const e2e::HttpResponse& page : pages) {
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(kSendError), std::string::npos) << page.body;
  }
  int logged = 0;
  for (const std::string& line : server_->logLines())
    logged += line.find("Error sending message to Telegram: server stopping") != std::string::npos;
  EXPECT_EQ(logged, 3) << server_->stderrText();
}

// Telegram takes about one message a second in one chat and refuses faster ones with 429.
TEST_F(ContactThroughServer, FiveVisitorsAtOnceAllReachAChatThatTakesOneMessageASecond) {
  bot_.limitEachChatTo(std::chrono::seconds(1));
  std::vector<e2e::HttpResponse> pages(5);
  std::vector<std::thread> visitors;
  auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pages.size(); ++i)
    visitors.emplace_back([this, &pages, i] { pages[i] = submit("198.51.100." + std::to_string(80 + i)); });
  for (std::thread& visitor : visitors) visitor.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << "five visitors at once were all answered in " << took.count() << " ms\n";
  for (const e2e::HttpResponse& page : pages) EXPECT_NE(page.body.find(kThankYou), std::string::npos);
  EXPECT_EQ(bot_.chat().size(), 5u);
  EXPECT_EQ(bot_.received().size(), 5u) << "none was refused as too fast";
  EXPECT_EQ(server_->logLines().size(), 1u) << server_->stderrText();
}

TEST_F(ContactThroughServer, ALongMessageWhosePartFailedIsCompletedBySendingItAgain) {
  std::string words;
  for (int i = 0; words.size() < 9'000; ++i) words += "woord" + std::to_string(i) + "+";
  const std::string form = "name=Piet&email=p%40x.nl&message=" + words;
  bot_.answerNext({FakeAnswer{}, FakeAnswer{.status = 502, .body = "bad gateway"}});
  EXPECT_NE(submit("198.51.100.90", form).body.find(kSendError), std::string::npos);
  auto lines = server_->logLines();
  ASSERT_EQ(lines.size(), 2u) << server_->stderrText();
  EXPECT_NE(lines[1].find("Status Code: 502; 1 of 3 parts arrived"), std::string::npos) << lines[1];

  // The visitor tries again at once (a failure starts no cooldown): only the two missing parts go.
  EXPECT_NE(submit("198.51.100.90", form).body.find(kThankYou), std::string::npos);
  std::vector<contacttest::ChatMessage> chat = bot_.chat();
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_NE(chat[0].text.find("Nieuw contactformulier"), std::string::npos);
  EXPECT_NE(chat[0].text.find("woord0 "), std::string::npos);
  for (std::size_t i = 1; i < chat.size(); ++i) {
    EXPECT_EQ(chat[i].text.find("Nieuw contactformulier"), std::string::npos) << i;
    EXPECT_NE(chat[i].text, chat[i - 1].text);
  }
  EXPECT_EQ(bot_.received().size(), 4u);
}

// With no grace time at all, every visitor whose chat call the stop cuts off still gets the send-error page.
TEST(ContactStop, WithoutGraceTimeEveryCutOffVisitorGetsItsPage) {
  namespace fs = std::filesystem;
  FakeBotApi bot;
  bot.setAnswer(FakeAnswer{.silent = true});
  e2e::TempDir dir;
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  std::string why;
  auto server = e2e::ServerProcess::startListening(dir.path(),
                                                   {{"SHUTDOWN_TIMEOUT", "0"},
                                                    {"TELEGRAM_BOT_TOKEN", kToken},
                                                    {"TELEGRAM_CHAT_ID", "-1001234"},
                                                    {"TELEGRAM_API_URL", bot.url()},
                                                    {"HTTP_PROXY", ""},
                                                    {"http_proxy", ""}},
                                                   &why);
  ASSERT_NE(server, nullptr) << why;
  constexpr std::size_t kVisitors = 40;
  std::vector<e2e::HttpResponse> pages(kVisitors);
  std::vector<std::thread> visitors;
  for (std::size_t i = 0; i < kVisitors; ++i)
    visitors.emplace_back([&server, &pages, i] {
      std::string raw =
          "POST /contact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nX-Forwarded-For: 198.51.100." +
          std::to_string(100 + i) + "\r\nContent-Length: 38\r\n\r\nname=Piet&email=p%40x.nl&message=Hallo";
      auto answers = e2e::parseResponses(e2e::exchange(server->port(), raw, std::chrono::seconds(10)));
      if (!answers.empty()) pages[i] = answers.front();
    });
  // One message is on its way and hangs; the others wait in the chat's queue, or find it full.
  ASSERT_TRUE(bot.waitForRequests(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server->signal(SIGTERM);
  auto status = server->waitForExit(std::chrono::seconds(10));
  for (std::thread& visitor : visitors) visitor.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::size_t answered = 0;
  for (const e2e::HttpResponse& page : pages) answered += page.body.find(kSendError) != std::string::npos;
  EXPECT_EQ(answered, kVisitors) << server->stderrText();
}

TEST_F(ContactThroughServer, CooldownSurvivesATemplateReload) {
  EXPECT_NE(submit("198.51.100.7").body.find(kThankYou), std::string::npos);
  server_->signal(SIGHUP);
  bool reloaded = false;
  for (int i = 0; i < 500 && !reloaded; ++i) {
    for (const auto& line : server_->logLines())
      reloaded = reloaded || line.find("Templates reloaded") != std::string::npos;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reloaded) << server_->stderrText();
  EXPECT_NE(submit("198.51.100.7").body.find(kCooldown), std::string::npos);
  EXPECT_EQ(bot_.received().size(), 1u);
}

TEST_F(ContactThroughServer, OtherMethodsShowTheEmptyForm) {
  // HTTP methods are case-sensitive, so "post" is not POST and gets the empty form like the
  // others. A HEAD answer has no body, so only its status and headers are checked.
  for (std::string method : {"GET", "HEAD", "PUT", "post"}) {
    auto r = e2e::request(port_, method, "/contact", {{"X-Forwarded-For", "198.51.100.5"}});
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << method;
    if (method != "HEAD") {
      EXPECT_NE(r.body.find("name=\"message\""), std::string::npos) << method;
      EXPECT_EQ(r.body.find(kThankYou), std::string::npos) << method;
    }
  }
  EXPECT_TRUE(bot_.received().empty());
}

}  // namespace
