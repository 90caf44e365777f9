// The chat notifier against a fake Bot API on loopback.

#include "contact/telegram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

#include <nlohmann/json.hpp>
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

TelegramOptions quickOptions() {
  TelegramOptions options;
  options.callTimeout = 5s;
  options.connectTimeout = 2s;
  return options;
}

// One submission through a notifier of its own, waited for.
std::expected<void, std::string> send(const TelegramSettings& settings, const ContactForm& submission,
                                      TelegramOptions options) {
  TelegramNotifier notifier(settings, std::move(options));
  std::promise<std::expected<void, std::string>> outcome;
  std::future<std::expected<void, std::string>> done = outcome.get_future();
  notifier.sendToTelegram(submission, [&outcome](std::expected<void, std::string> result) {
    outcome.set_value(std::move(result));
  });
  return done.get();
}

// How Telegram counts a text: UTF-16 code units (a character beyond U+FFFF counts two).
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++units;  // each lead byte starts a character
    if (byte >= 0xF0) ++units;
  }
  return units;
}

// Whether the part ends in a backslash that escapes the character the next part begins with.
bool cutsAnEscape(std::string_view part, std::string_view next) {
  std::size_t backslashes = 0;
  while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1 && !next.empty() &&
         std::string_view("*_`[]()~>#+-=|{}.!").find(next[0]) != std::string_view::npos;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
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

struct SplitCase {
  std::string name;
  std::string text;
  std::size_t limit;
  std::vector<std::string> parts;  // empty: only the general rules are checked
};

TEST(SplitMessage, PartsWithinTheLimitCutAtLineBreaksOrSpacesNeverInsideAnEscape) {
  const std::string emoji = "\xF0\x9F\x94\x94";  // U+1F514: two UTF-16 units
  const std::vector<SplitCase> cases = {
      {"fits whole", "short text", 4096, {"short text"}},
      {"exactly the limit", "abcd", 4, {"abcd"}},
      {"cut at the last space, which is dropped", "aaa bbb ccc", 8, {"aaa bbb", "ccc"}},
      {"a late line break wins over a later space", "aaaaaa\nb cc", 10, {"aaaaaa", "b cc"}},
      {"an early line break loses to a space", "a\nbbbbbbb cc", 10, {"a\nbbbbbbb", "cc"}},
      {"no break at all: cut at the limit", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"an escape pair is never cut", "abc\\.def", 4, {"abc", "\\.de", "f"}},
      {"a character beyond U+FFFF counts two", "a" + emoji + emoji, 4, {"a" + emoji, emoji}},
      {"a multi-byte character is never cut",
       "ab\xC3\xA9"
       "cd",
       3,
       {"ab\xC3\xA9", "cd"}},
      {"10,000 characters of words", repeated("woord ", 10'000), 4096, {}},
      {"10,000 characters of escapes and symbols", repeated("a.b!" + emoji + "(x)_", 10'000), 4096, {}},
      {"10,000 characters without a space", std::string(10'000, 'x'), 4096, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> parts = splitMessage(c.text, c.limit);
    if (!c.parts.empty()) {
      EXPECT_EQ(parts, c.parts);
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_LE(utf16Length(parts[i]), c.limit) << i;
      EXPECT_FALSE(parts[i].empty()) << i;
      if (i + 1 < parts.size()) {
        EXPECT_FALSE(cutsAnEscape(parts[i], parts[i + 1])) << i;
      }
      joined += parts[i];
    }
    // Nothing is lost but the spaces and line breaks cut at.
    std::string original = c.text;
    std::erase_if(original, [](char ch) { return ch == ' ' || ch == '\n'; });
    std::erase_if(joined, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(joined, original);
  }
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
  ASSERT_TRUE(send({api.url(), kToken, "-1001234567890"}, sampleForm(), quickOptions()));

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
      // Only the first 16 KiB of a body are kept; here they end in the token's first three characters.
      {500, std::string(16 * 1024 - 3, 'x') + kToken + "/sendMessage",
       "Telegram API error: " + std::string(16 * 1024 - 3, 'x') + ", Status Code: 500"},
  };
  FakeBotApi api;
  for (const StatusCase& c : cases) {
    api.setAnswer(FakeAnswer{c.status, c.body});
    std::expected<void, std::string> result = send({api.url(), kToken, "1"}, sampleForm(), quickOptions());
    if (c.expectedError.empty()) {
      EXPECT_TRUE(result) << c.status << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error(), c.expectedError);
    }
  }
}

TEST(SendToTelegram, ALongMessageGoesAsSeveralInOrderEachWithinTheLimit) {
  FakeBotApi api;
  ContactForm submission = sampleForm();
  submission.Message.clear();
  for (int i = 0; submission.Message.size() < 10'000; ++i)
    submission.Message += "zin " + std::to_string(i) + ". ";
  submission.Message.resize(10'000);
  ASSERT_TRUE(send({api.url(), kToken, "1"}, submission, quickOptions()));

  std::vector<contacttest::ReceivedRequest> received = api.received();
  ASSERT_EQ(received.size(), 3u);  // about 12,000 units once escaped, so three messages
  std::string whole;
  for (std::size_t i = 0; i < received.size(); ++i) {
    nlohmann::json body = nlohmann::json::parse(received[i].body);
    std::string text = body["text"];
    EXPECT_LE(utf16Length(text), 4096u) << i;
    EXPECT_EQ(body["chat_id"], "1");
    EXPECT_EQ(body["parse_mode"], "Markdown");
    if (i == 0) {
      EXPECT_TRUE(text.starts_with(kBell + " Nieuw contactformulier\n\n" + kPerson)) << text;
    }
    whole += (i == 0 ? "" : " ") + text;
  }
  EXPECT_EQ(whole, formatContactMessage(submission));
}

TEST(SplitMessage, TheLongestMessageTheFormTakesFitsTheMessagesOneSubmissionMayBecome) {
  // 10,000 characters (the textarea's maxlength) at their widest: each escaped, beside the longest header.
  ContactForm widest;
  widest.Name = widest.Email = widest.Phone = widest.Computer = widest.Service = std::string(100, '.');
  widest.Message = std::string(10'000, '.');
  EXPECT_LE(splitMessage(formatContactMessage(widest)).size(), kTelegramMaxParts);
}

TEST(SendToTelegram, TooLongAMessageIsRefusedBeforeAnythingIsSent) {
  FakeBotApi api;
  ContactForm submission = sampleForm();
  submission.Message = repeated("word ", 4096 * (kTelegramMaxParts + 1));
  std::expected<void, std::string> result = send({api.url(), kToken, "1"}, submission, quickOptions());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: the message is too long"))
      << result.error();
  EXPECT_TRUE(api.received().empty());
}

TEST(SendToTelegram, DoesNotWaitForTheBodyOfASuccess) {
  // The answer announces a megabyte and sends one byte of it; only a client that stops at the head succeeds.
  FakeBotApi api(FakeAnswer{.status = 200, .stallAfterHead = true});
  std::expected<void, std::string> result = send({api.url(), kToken, "1"}, sampleForm(), quickOptions());
  EXPECT_TRUE(result) << result.error();
}

TEST(SendToTelegram, UnreachableServiceFailsWithoutTheToken) {
  // The second token is a word of the client's own message, so leaving it out is visible.
  for (std::string token : {kToken, std::string("connect")}) {
    std::expected<void, std::string> result =
        send({contacttest::unreachableUrl(), token, "1"}, sampleForm(), quickOptions());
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
  std::expected<void, std::string> result = send({api.url(), kToken, "1"}, sampleForm(), options);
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
    std::expected<void, std::string> result = send({api.url(), token, "1"}, sampleForm(), quickOptions());
    ASSERT_FALSE(result) << token;
    EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: ")) << result.error();
    EXPECT_EQ(result.error().find(token), std::string::npos) << result.error();
  }
  EXPECT_TRUE(api.received().empty());
}

TEST(SendToTelegram, RelayBaseKeepsItsPath) {
  FakeBotApi api;
  ASSERT_TRUE(send({api.url() + "/relay", kToken, "1"}, sampleForm(), quickOptions()));
  ASSERT_EQ(api.received().size(), 1u);
  EXPECT_EQ(api.received()[0].target, "/relay/bot123456:ABC-def_ghi/sendMessage");
}

TEST(SendToTelegram, GoesThroughTheProxyTheSettingsName) {
  FakeBotApi proxy;
  ASSERT_TRUE(send({"http://api.telegram.invalid", kToken, "1", {.http = proxy.url()}}, sampleForm(),
                   quickOptions()));
  ASSERT_EQ(proxy.received().size(), 1u);
  EXPECT_EQ(proxy.received()[0].target, "http://api.telegram.invalid/bot123456:ABC-def_ghi/sendMessage");
}

TEST(SendToTelegram, LoopbackIsReachedDirectlyWhateverTheProxy) {
  FakeBotApi api;
  std::expected<void, std::string> result =
      send({api.url(), kToken, "1", {.http = contacttest::unreachableUrl()}}, sampleForm(), quickOptions());
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(api.received().size(), 1u);
}

TEST(SendToTelegram, ProxyFailureLeavesOutTheProxyPassword) {
  std::string proxy = contacttest::unreachableUrl();
  proxy.insert(proxy.find("//") + 2, "user:s3cret@");
  std::expected<void, std::string> result =
      send({"http://api.telegram.invalid", kToken, "1", {.http = proxy}}, sampleForm(), quickOptions());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: ")) << result.error();
  EXPECT_EQ(result.error().find("s3cret"), std::string::npos) << result.error();
}

// Several submissions handed over at once, each waited for; the outcomes in the order given.
std::vector<std::expected<void, std::string>> sendAtOnce(TelegramNotifier& notifier,
                                                         const std::vector<ContactForm>& forms) {
  std::vector<std::promise<std::expected<void, std::string>>> outcomes(forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i)
    notifier.sendToTelegram(forms[i], [&outcomes, i](std::expected<void, std::string> result) {
      outcomes[i].set_value(std::move(result));
    });
  std::vector<std::expected<void, std::string>> results;
  for (auto& outcome : outcomes) results.push_back(outcome.get_future().get());
  return results;
}

ContactForm formOf(std::string name, std::string message = "Hallo") {
  ContactForm form;
  form.Name = std::move(name);
  form.Email = "bezoeker@example.nl";
  form.Message = std::move(message);
  return form;
}

// A message of three parts: about 10,000 characters of short words.
[[maybe_unused]] std::string longMessage(std::string_view word) {
  std::string text;
  for (int i = 0; text.size() < 9'000; ++i) text += std::string(word) + std::to_string(i) + " ";
  return text;
}

// The chat's rule is Telegram's own (one message a second) and the notifier's pace is its real one.
TEST(PacedForTheChat, FiveMessagesAtOnceAllArrive) {
  FakeBotApi api;
  api.limitEachChatTo(1s);
  TelegramNotifier notifier({api.url(), kToken, "-100777"});
  std::vector<ContactForm> forms;
  for (int i = 0; i < 5; ++i) forms.push_back(formOf("Bezoeker " + std::to_string(i)));

  auto began = std::chrono::steady_clock::now();
  std::vector<std::expected<void, std::string>> results = sendAtOnce(notifier, forms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << "five submissions at once reached the chat in " << took.count() << " ms\n";

  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  std::vector<contacttest::ChatMessage> chat = api.chat();
  ASSERT_EQ(chat.size(), 5u);
  for (std::size_t i = 0; i < chat.size(); ++i) {
    EXPECT_NE(chat[i].text.find("Bezoeker " + std::to_string(i)), std::string::npos) << "in order: " << i;
  }
  EXPECT_EQ(api.received().size(), 5u) << "none was refused as too fast";
}

}  // namespace
}  // namespace contact
