// The chat notifier against a fake Bot API on loopback.

#include "contact/telegram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fake_bot_api.hpp"

namespace contact {
namespace {

using contacttest::FakeAnswer;
using contacttest::FakeBotApi;
using namespace std::chrono_literals;

// The line symbols, spelled as code points so the expectation doesn't depend on how the source shows them.
const std::string kBell = "\xF0\x9F\x94\x94";               // U+1F514
const std::string kPerson = "\xF0\x9F\x91\xA4";             // U+1F464
const std::string kEmail = "\xF0\x9F\x93\xA7";              // U+1F4E7
const std::string kPhone = "\xF0\x9F\x93\x9E";              // U+1F4DE
const std::string kComputer = "\xF0\x9F\x92\xBB";           // U+1F4BB
const std::string kTools = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F";  // U+1F6E0 U+FE0F
const std::string kSpeech = "\xF0\x9F\x92\xAC";             // U+1F4AC

const std::string kToken = "123456:ABC-def_ghi";

ContactForm sampleForm() {
  ContactForm form;
  form.Name = "Jan_de.Vries";
  form.Email = "jan@example.nl";
  form.Message = "Regel \xC3\xA9\xC3\xA9n\nRegel (twee)!\\einde";
  return form;
}

TelegramOptions quickOptions(std::map<std::string, std::string> env = {}) {
  TelegramOptions options;
  options.callTimeout = 5s;
  options.connectTimeout = 2s;
  options.env = [env = std::move(env)](std::string_view name) {
    auto found = env.find(std::string(name));
    return found == env.end() ? std::string() : found->second;
  };
  return options;
}

TEST(FormatContactMessage, TenLinesWithEscapedValuesAndNAForEmptyOnes) {
  const std::string expected = kBell + " Nieuw contactformulier\n\n" + kPerson +
                               " *Naam:* Jan\\_de\\.Vries\n" + kEmail + " *Email:* jan@example\\.nl\n" +
                               kPhone + " *Telefoon:* N/A\n" + kComputer + " *Computer:* N/A\n" + kTools +
                               " *Service:* N/A\n\n" + kSpeech +
                               " *Bericht:*\nRegel \xC3\xA9\xC3\xA9n\nRegel \\(twee\\)\\!\\einde";
  EXPECT_EQ(formatContactMessage(sampleForm()), expected);
  // The ten lines come to 143 bytes with "%s" for each of the six values; "N/A" is one byte longer.
  EXPECT_EQ(formatContactMessage(ContactForm{}).size(), 143u + 6u);
}

TEST(EncodeSendMessageBody, CompactMembersInOrderWithTheChatIdAsAString) {
  EXPECT_EQ(encodeSendMessageBody("-100123", "a\nb"),
            R"({"chat_id":"-100123","parse_mode":"Markdown","text":"a\nb"})");
  EXPECT_EQ(encodeSendMessageBody("42", "\"q\" \\ \x01"),
            R"({"chat_id":"42","parse_mode":"Markdown","text":"\"q\" \\ \u0001"})");
  EXPECT_EQ(encodeSendMessageBody("1", "caf\xC3\xA9"),
            "{\"chat_id\":\"1\",\"parse_mode\":\"Markdown\",\"text\":\"caf\xC3\xA9\"}");
  EXPECT_EQ(
      encodeSendMessageBody("\xFF", "a\xE2\x82"),
      "{\"chat_id\":\"\xEF\xBF\xBD\",\"parse_mode\":\"Markdown\",\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(SendMessageUrl, KeepsThePathOfTheBase) {
  EXPECT_EQ(sendMessageUrl("https://api.telegram.org", "1:x"), "https://api.telegram.org/bot1:x/sendMessage");
  EXPECT_EQ(sendMessageUrl("http://127.0.0.1:9000/relay", "1:x"),
            "http://127.0.0.1:9000/relay/bot1:x/sendMessage");
  EXPECT_EQ(sendMessageUrl("http://127.0.0.1:9000/relay/", "1:x"),
            "http://127.0.0.1:9000/relay/bot1:x/sendMessage");
}

TEST(SendToTelegram, PostsTheExactRequest) {
  FakeBotApi api;
  ASSERT_TRUE(sendToTelegram({api.url(), kToken, "-1001234567890"}, sampleForm(), quickOptions()));

  std::vector<contacttest::ReceivedRequest> received = api.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/bot123456:ABC-def_ghi/sendMessage");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].header("Expect"), "");
  const std::string expectedBody =
      R"({"chat_id":"-1001234567890","parse_mode":"Markdown","text":")" + kBell +
      R"( Nieuw contactformulier\n\n)" + kPerson + R"( *Naam:* Jan\\_de\\.Vries\n)" + kEmail +
      R"( *Email:* jan@example\\.nl\n)" + kPhone + R"( *Telefoon:* N/A\n)" + kComputer +
      R"( *Computer:* N/A\n)" + kTools + R"( *Service:* N/A\n\n)" + kSpeech + R"( *Bericht:*\nRegel )" +
      "\xC3\xA9\xC3\xA9n" + R"(\nRegel \\(twee\\)\\!\\einde"})";
  EXPECT_EQ(received[0].body, expectedBody);
  EXPECT_EQ(received[0].header("Content-Length"), std::to_string(expectedBody.size()));
}

struct StatusCase {
  int status;
  std::string body;
  std::string expectedError;  // empty for success
};

TEST(SendToTelegram, OnlyStatus200IsASuccess) {
  const std::string refused = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
  const std::vector<StatusCase> cases = {
      {200, R"({"ok":true,"result":{}})", ""},
      {200, "", ""},
      {201, "created", "Telegram API error: created, Status Code: 201"},
      {400, refused, "Telegram API error: " + refused + ", Status Code: 400"},
      {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
       R"(Telegram API error: {"ok":false,"error_code":401,"description":"Unauthorized"}, Status Code: 401)"},
      {302, "", "Telegram API error: , Status Code: 302"},
      {500, "line one\nline two", "Telegram API error: line one\nline two, Status Code: 500"},
      {404, R"({"description":"no such method: /bot123456:ABC-def_ghi/sendMesage"})",
       R"(Telegram API error: {"description":"no such method: /bot/sendMesage"}, Status Code: 404)"},
  };
  FakeBotApi api;
  for (const StatusCase& c : cases) {
    api.setAnswer(FakeAnswer{c.status, c.body});
    std::expected<void, std::string> result =
        sendToTelegram({api.url(), kToken, "1"}, sampleForm(), quickOptions());
    if (c.expectedError.empty()) {
      EXPECT_TRUE(result) << c.status << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error(), c.expectedError);
    }
  }
}

TEST(SendToTelegram, DoesNotWaitForTheBodyOfASuccess) {
  // The answer announces a megabyte and sends one byte of it; only a client that stops at the head succeeds.
  FakeBotApi api(FakeAnswer{.status = 200, .stallAfterHead = true});
  std::expected<void, std::string> result =
      sendToTelegram({api.url(), kToken, "1"}, sampleForm(), quickOptions());
  EXPECT_TRUE(result) << result.error();
}

TEST(SendToTelegram, UnreachableServiceFailsWithoutTheToken) {
  // The second token is a word of the client's own message, so leaving it out is visible.
  for (std::string token : {kToken, std::string("connect")}) {
    std::expected<void, std::string> result =
        sendToTelegram({contacttest::unreachableUrl(), token, "1"}, sampleForm(), quickOptions());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("failed to send HTTP request: ").size());
    EXPECT_EQ(result.error().find(token), std::string::npos) << result.error();
  }
}

TEST(SendToTelegram, ServiceThatNeverAnswersHitsTheTimeLimit) {
  FakeBotApi api(FakeAnswer{.silent = true});
  TelegramOptions options = quickOptions();
  options.callTimeout = 300ms;
  std::expected<void, std::string> result = sendToTelegram({api.url(), kToken, "1"}, sampleForm(), options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: ")) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find(kToken), std::string::npos) << result.error();
  EXPECT_EQ(api.received().size(), 1u);
}

TEST(SendToTelegram, TokenThatAnAddressCannotCarrySendsNothing) {
  FakeBotApi api;
  const std::vector<std::string> tokens = {"12 34",
                                           "12\n34",
                                           std::string("12\0"
                                                       "34",
                                                       5),
                                           "12\x7F",
                                           "12/../34",
                                           "12?x=1",
                                           "12#x",
                                           "12%2F34",
                                           "12\\34",
                                           "12\xC3\xA9",
                                           "\"12\"",
                                           "<12>"};
  for (const std::string& token : tokens) {
    std::expected<void, std::string> result =
        sendToTelegram({api.url(), token, "1"}, sampleForm(), quickOptions());
    ASSERT_FALSE(result) << token;
    EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: ")) << result.error();
    EXPECT_EQ(result.error().find(token), std::string::npos) << result.error();
  }
  EXPECT_TRUE(api.received().empty());
}

TEST(SendToTelegram, RelayBaseKeepsItsPath) {
  FakeBotApi api;
  ASSERT_TRUE(sendToTelegram({api.url() + "/relay", kToken, "1"}, sampleForm(), quickOptions()));
  ASSERT_EQ(api.received().size(), 1u);
  EXPECT_EQ(api.received()[0].target, "/relay/bot123456:ABC-def_ghi/sendMessage");
}

TEST(SendToTelegram, GoesThroughTheProxyTheVariablesName) {
  FakeBotApi proxy;
  ASSERT_TRUE(sendToTelegram({"http://api.telegram.invalid", kToken, "1"}, sampleForm(),
                             quickOptions({{"HTTP_PROXY", proxy.url()}})));
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(proxy.received()[0].target, "http://api.telegram.invalid/bot123456:ABC-def_ghi/sendMessage");
}

TEST(SendToTelegram, LoopbackIsReachedDirectlyWhateverTheProxy) {
  FakeBotApi api;
  std::expected<void, std::string> result =
      sendToTelegram({api.url(), kToken, "1"}, sampleForm(),
                     quickOptions({{"HTTP_PROXY", contacttest::unreachableUrl()},
                                   {"http_proxy", contacttest::unreachableUrl()}}));
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(api.received().size(), 1u);
}

TEST(SendToTelegram, ProxyFailureLeavesOutTheProxyPassword) {
  std::string proxy = contacttest::unreachableUrl();
  proxy.insert(proxy.find("//") + 2, "user:s3cret@");
  std::expected<void, std::string> result = sendToTelegram(
      {"http://api.telegram.invalid", kToken, "1"}, sampleForm(), quickOptions({{"HTTP_PROXY", proxy}}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: ")) << result.error();
  EXPECT_EQ(result.error().find("s3cret"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace contact
