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
// Two code points, the symbol and a variation selector, so it counts three UTF-16 units where each
// of the other symbols counts two.
const std::string kTools = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F";  // U+1F6E0 U+FE0F
const std::string kSpeech = "\xF0\x9F\x92\xAC";             // U+1F4AC

// The colon, dash and underscore may stand unescaped in a URL path, so the request targets
// expected below contain this token character for character.
const std::string kToken = "123456:ABC-def_ghi";

// Phone, Computer and Service stay empty so that their lines must show N/A. The underscore, dots,
// parentheses and exclamation mark need escaping, the accented letters must pass untouched, and
// the backslash before "einde" is expected to stay single.
ContactForm sampleForm() {
  ContactForm form;
  form.Name = "Jan_de.Vries";
  form.Email = "jan@example.nl";
  form.Message = "Regel \xC3\xA9\xC3\xA9n\nRegel (twee)!\\einde";
  return form;
}

// These are upper bounds for a loopback server that answers at once; a test that provokes a
// timeout lowers callTimeout further itself.
TelegramOptions quickOptions() {
  TelegramOptions options;
  options.callTimeout = 5s;
  options.connectTimeout = 2s;
  options.leastTimeForAMessage = 100ms;
  return options;
}

// One submission through a notifier of its own, waited for.
std::expected<void, std::string> send(const TelegramSettings& settings, const ContactForm& submission,
                                      TelegramOptions options) {
  // Declared before the promise, so it is destroyed after it. Each call starts with a new
  // notifier, so nothing one submission leaves behind in a notifier can affect the next call.
  TelegramNotifier notifier(settings, std::move(options));
  std::promise<std::expected<void, std::string>> outcome;
  std::future<std::expected<void, std::string>> done = outcome.get_future();
  // The callback must run exactly once: without a call the get() below blocks forever, and a
  // second set_value throws. It holds outcome by reference, so this function may not return before
  // the result is in.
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
    // Four-byte sequences start at F0 and encode the code points beyond U+FFFF, which UTF-16
    // writes as a surrogate pair.
    if (byte >= 0xF0) ++units;
  }
  return units;
}

// Whether the part ends in a backslash that escapes the character the next part begins with.
bool cutsAnEscape(std::string_view part, std::string_view next) {
  // The whole run of trailing backslashes is counted because backslashes pair up: after an even
  // number the last one is itself escaped, and only an odd number leaves one that reaches into the
  // next part.
  std::size_t backslashes = 0;
  while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') ++backslashes;
  // A part ending in one backslash before ".def" gives true, but before "einde" false, because a
  // backslash in front of a plain letter is the visitor's own and escapes nothing. The empty()
  // check has to come before next[0].
  return backslashes % 2 == 1 && !next.empty() &&
         std::string_view("*_`[]()~>#+-=|{}.!").find(next[0]) != std::string_view::npos;
}

// Appends whole pieces, so the result may run past the size asked for: "woord " has 6 bytes, and
// 10,000 is passed at 1,667 pieces or 10,002 bytes. The piece must not be empty, or the loop never
// ends.
std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

TEST(FormatContactMessage, TenLinesWithEscapedValuesAndNAForEmptyOnes) {
  // Written out in full so that a change to a label, blank line or symbol shows up. In these
  // literals a doubled backslash is one backslash in the message.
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
  // Counted in UTF-16 units, as utf16Length does, and not in bytes.
  std::size_t limit;
  std::vector<std::string> parts;  // empty: only the general rules are checked
};

TEST(SplitMessage, PartsWithinTheLimitCutAtLineBreaksOrSpacesNeverInsideAnEscape) {
  // Four bytes but two units, so a splitter that counted bytes or code points would cut the cases
  // below in another place.
  const std::string emoji = "\xF0\x9F\x94\x94";  // U+1F514: two UTF-16 units
  // In "aaa bbb ccc" with limit 8 the last space within reach is at index 7, so the cut falls
  // there and the space goes. With limit 10 a line break at index 6 beats the space at 8, but one
  // at index 1 loses to the space at 9. For the escape case four units would end in the backslash,
  // so the cut moves back to "abc" and the pair opens the next part.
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
    // Adds the case's name to any failure inside the loop, which otherwise would show only the
    // values.
    SCOPED_TRACE(c.name);
    std::vector<std::string> parts = splitMessage(c.text, c.limit);
    if (!c.parts.empty()) {
      EXPECT_EQ(parts, c.parts);
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_LE(utf16Length(parts[i]), c.limit) << i;
      // Telegram refuses a message without text, so an empty part would make the submission fail
      // halfway.
      EXPECT_FALSE(parts[i].empty()) << i;
      if (i + 1 < parts.size()) {
        EXPECT_FALSE(cutsAnEscape(parts[i], parts[i + 1])) << i;
      }
      joined += parts[i];
    }
    // Nothing is lost but the spaces and line breaks cut at.
    std::string original = c.text;
    // The parts don't tell which space or line break was dropped between them, so both sides are
    // compared with all of these removed. Any other character lost, doubled or moved by a cut
    // still makes them differ.
    std::erase_if(original, [](char ch) { return ch == ' ' || ch == '\n'; });
    std::erase_if(joined, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(joined, original);
  }
}

// The bodies are compared as text and not as parsed JSON, so the order of the members and the
// absence of spaces count too. The chat id is quoted even where it is a plain number such as 42.
TEST(EncodeSendMessageBody, CompactMembersInOrderWithTheChatIdAsAString) {
  EXPECT_EQ(encodeSendMessageBody("-100123", "a\nb"),
            R"({"chat_id":"-100123","parse_mode":"Markdown","text":"a\nb"})");
  EXPECT_EQ(encodeSendMessageBody("42", "\"q\" \\ \x01"),
            R"({"chat_id":"42","parse_mode":"Markdown","text":"\"q\" \\ \u0001"})");
  EXPECT_EQ(encodeSendMessageBody("1", "caf\xC3\xA9"),
            "{\"chat_id\":\"1\",\"parse_mode\":\"Markdown\",\"text\":\"caf\xC3\xA9\"}");
  // Bytes that are not UTF-8 become U+FFFD, one for each byte: FF gives one, and the cut-off
  // sequence E2 82 gives two. The body stays valid JSON whatever a visitor sends.
  EXPECT_EQ(
      encodeSendMessageBody("\xFF", "a\xE2\x82"),
      "{\"chat_id\":\"\xEF\xBF\xBD\",\"parse_mode\":\"Markdown\",\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(SendMessageUrl, KeepsThePathOfTheBase) {
  EXPECT_EQ(sendMessageUrl("https://api.telegram.org", "1:x"), "https://api.telegram.org/bot1:x/sendMessage");
  EXPECT_EQ(sendMessageUrl("http://127.0.0.1:9000/relay", "1:x"),
            "http://127.0.0.1:9000/relay/bot1:x/sendMessage");
  // A base that ends in a slash must give the same address as one without, not a double slash
  // before "bot".
  EXPECT_EQ(sendMessageUrl("http://127.0.0.1:9000/relay/", "1:x"),
            "http://127.0.0.1:9000/relay/bot1:x/sendMessage");
}

TEST(SendToTelegram, PostsTheExactRequest) {
  FakeBotApi api;
  ASSERT_TRUE(send({api.url(), kToken, "-1001234567890"}, sampleForm(), quickOptions()));

  std::vector<contacttest::ReceivedRequest> received = api.received();
  // ASSERT and not EXPECT, because received[0] below may only be read if a request came in.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/bot123456:ABC-def_ghi/sendMessage");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  // With "Expect: 100-continue" a client may hold back the body until the server sends an interim
  // answer, which adds a wait to each message.
  EXPECT_EQ(received[0].header("Expect"), "");
  // Two layers of escaping show here. The formatter turns "_" into a backslash and "_", and JSON
  // doubles that backslash; the raw strings hold the result as it goes over the wire, with each
  // line break as a backslash and an n.
  const std::string expectedBody =
      R"({"chat_id":"-1001234567890","parse_mode":"Markdown","text":")" + kBell +
      R"( Nieuw contactformulier\n\n)" + kPerson + R"( *Naam:* Jan\\_de\\.Vries\n)" + kEmail +
      R"( *Email:* jan@example\\.nl\n)" + kPhone + R"( *Telefoon:* N/A\n)" + kComputer +
      R"( *Computer:* N/A\n)" + kTools + R"( *Service:* N/A\n\n)" + kSpeech + R"( *Bericht:*\nRegel )" +
      "\xC3\xA9\xC3\xA9n" + R"(\nRegel \\(twee\\)\\!\\einde"})";
  EXPECT_EQ(received[0].body, expectedBody);
  // The length is in bytes, so a symbol such as the bell counts four and an accented letter two.
  EXPECT_EQ(received[0].header("Content-Length"), std::to_string(expectedBody.size()));
}

struct StatusCase {
  int status;
  std::string body;
  std::string expectedError;  // empty for success
};

// Other 2xx codes are failures too, as 201 shows, and a 302 is reported and not followed. The 404
// case has the token inside the service's answer: the error must repeat the body with the token
// cut out, so "/bot<token>/sendMesage" becomes "/bot/sendMesage".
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
    // One server handles all cases; its answer is replaced before each send.
    api.setAnswer(FakeAnswer{c.status, c.body});
    std::expected<void, std::string> result = send({api.url(), kToken, "1"}, sampleForm(), quickOptions());
    if (c.expectedError.empty()) {
      // gtest evaluates what is streamed only when the check fails, so error() is read only when
      // the result really holds one.
      EXPECT_TRUE(result) << c.status << ": " << result.error();
    } else {
      // Ends the test on an unexpected success, since error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error(), c.expectedError);
    }
  }
}

// Follows a long form from formatting through splitting to the requests, then puts the received
// texts together again and compares them with the formatted message.
TEST(SendToTelegram, ALongMessageGoesAsSeveralInOrderEachWithinTheLimit) {
  FakeBotApi api;
  ContactForm submission = sampleForm();
  submission.Message.clear();
  for (int i = 0; submission.Message.size() < 10'000; ++i)
    submission.Message += "zin " + std::to_string(i) + ". ";
  // The loop stops at the first size of 10,000 or more; this trims the text to exactly that many
  // bytes. It is plain ASCII, so the cut can't split a character.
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
    // The header belongs to the first message alone; later ones carry on with the text where the
    // one before stopped.
    if (i == 0) {
      EXPECT_TRUE(text.starts_with(kBell + " Nieuw contactformulier\n\n" + kPerson)) << text;
    }
    // The message body has spaces but no line breaks, so each cut falls on a space that is
    // dropped. One space put back between the texts must therefore restore the formatted message
    // exactly.
    whole += (i == 0 ? "" : " ") + text;
  }
  EXPECT_EQ(whole, formatContactMessage(submission));
}

TEST(SplitMessage, TheLongestMessageTheFormTakesFitsTheMessagesOneSubmissionMayBecome) {
  // 10,000 characters (the textarea's maxlength) at their widest: each escaped, beside the longest header.
  ContactForm widest;
  // A dot takes two characters once escaped, so each of the five fields grows from 100 to 200 and
  // the message from 10,000 to 20,000. With the labels that is a little over 21,000 units, more
  // than five full messages of 4,096.
  widest.Name = widest.Email = widest.Phone = widest.Computer = widest.Service = std::string(100, '.');
  widest.Message = std::string(10'000, '.');
  EXPECT_LE(splitMessage(formatContactMessage(widest)).size(), kTelegramMaxParts);
}

TEST(SendToTelegram, TooLongAMessageIsRefusedBeforeAnythingIsSent) {
  FakeBotApi api;
  ContactForm submission = sampleForm();
  // One full message more than a submission may become. The text is ASCII, so bytes and UTF-16
  // units are the same, and the single spaces dropped at the cuts can't make up the difference.
  submission.Message = repeated("word ", 4096 * (kTelegramMaxParts + 1));
  std::expected<void, std::string> result = send({api.url(), kToken, "1"}, submission, quickOptions());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: the message is too long"))
      << result.error();
  // Shows that the parts are counted before the first one goes out; otherwise the chat would be
  // left with a truncated message.
  EXPECT_TRUE(api.received().empty());
}

TEST(SendToTelegram, DoesNotWaitForTheBodyOfASuccess) {
  // The answer announces a megabyte and sends one byte of it; only a client that stops at the head succeeds.
  FakeBotApi api(FakeAnswer{.status = 200, .stallAfterHead = true});
  // A client that waited for the rest of the body would run into the 5 s callTimeout and report a
  // failure.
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
    // Leaving out the token must not leave out the reason as well: something has to follow the
    // prefix.
    EXPECT_GT(result.error().size(), std::string("failed to send HTTP request: ").size());
    EXPECT_EQ(result.error().find(token), std::string::npos) << result.error();
  }
}

TEST(SendToTelegram, ServiceThatNeverAnswersHitsTheTimeLimit) {
  FakeBotApi api(FakeAnswer{.silent = true});
  TelegramOptions options = quickOptions();
  // Shortened from 5 s, because the test lasts as long as this limit.
  options.callTimeout = 300ms;
  std::expected<void, std::string> result = send({api.url(), kToken, "1"}, sampleForm(), options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to send HTTP request: ")) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find(kToken), std::string::npos) << result.error();
  // The request did reach the server, and a timeout is not followed by another attempt. The
  // message may have been delivered although no answer came, so a repeat could show it twice.
  EXPECT_EQ(api.received().size(), 1u);
}

TEST(SendToTelegram, TokenThatAnAddressCannotCarrySendsNothing) {
  FakeBotApi api;
  // Each token holds something a URL path can't carry as it stands: white space, a control byte, a
  // slash, a "?" or "#" that would end the path, a percent escape, or a byte outside ASCII. The
  // NUL case gives its length of 5, as a plain literal would end at the NUL, and is written in two
  // pieces because \034 would be read as one octal escape.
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
  // Checked once after the loop: the server was reachable for every token, so an empty list means
  // that each was refused before a request was made.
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
  // Names under .invalid never resolve, so this request can only arrive by way of the proxy.
  ASSERT_TRUE(send({"http://api.telegram.invalid", kToken, "1", {.http = proxy.url()}}, sampleForm(),
                   quickOptions()));
  ASSERT_EQ(proxy.received().size(), 1u);
  // For plain HTTP a client gives a proxy the whole address as request target, not just the path;
  // this also tells the proxied request from a direct one.
  EXPECT_EQ(proxy.received()[0].target, "http://api.telegram.invalid/bot123456:ABC-def_ghi/sendMessage");
}

TEST(SendToTelegram, LoopbackIsReachedDirectlyWhateverTheProxy) {
  FakeBotApi api;
  // Nothing listens at the proxy named here, so the send can succeed only if the proxy is passed
  // over for a loopback address.
  std::expected<void, std::string> result =
      send({api.url(), kToken, "1", {.http = contacttest::unreachableUrl()}}, sampleForm(), quickOptions());
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(api.received().size(), 1u);
}

TEST(SendToTelegram, ProxyFailureLeavesOutTheProxyPassword) {
  std::string proxy = contacttest::unreachableUrl();
  // Puts a user name and password right after the "//", in front of the host. The proxy is still
  // unreachable, so the failure is one whose text could mention its address.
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
  // Sized up front and not grown afterwards: the callbacks refer to the elements by index,
  // possibly while the loop below is still handing over forms.
  std::vector<std::promise<std::expected<void, std::string>>> outcomes(forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i)
    notifier.sendToTelegram(forms[i], [&outcomes, i](std::expected<void, std::string> result) {
      // The index is captured by value, as the loop moves on before the callback runs; the vector
      // is captured by reference and outlives the callbacks because each outcome is waited for
      // below.
      outcomes[i].set_value(std::move(result));
    });
  std::vector<std::expected<void, std::string>> results;
  // Waits in the order of the forms, whichever finishes first, so results[i] belongs to forms[i].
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

// A message of short words that goes as `parts` messages (about 4,000 characters each).
std::string longMessage(std::string_view word, std::size_t parts) {
  // The size aims between two limits. For 2 parts the text passes 5,000 characters, more than one
  // message of 4,096 and less than two; for 3 it passes 9,000, more than two and less than three.
  // parts must be at least 1, since the unsigned subtraction wraps around at 0.
  std::string text;
  // The running number makes each word different, so a part sent twice or out of order can't pass
  // for the right one. Letters and digits need no escaping, so the length stays as counted.
  for (int i = 0; text.size() < 4'000 * parts - 3'000; ++i)
    text += std::string(word) + std::to_string(i) + " ";
  return text;
}

// A notifier and a chat that keep the same pace, shortened so the test takes less than a second or two.
TelegramOptions pacedOptions(std::chrono::milliseconds interval) {
  // Only the pace changes; callTimeout and the queue length keep their defaults unless a test sets
  // them.
  TelegramOptions options;
  options.chatInterval = interval;
  return options;
}

// The longest gap between two requests' arrivals, and the shortest.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> gaps(
    const std::vector<std::chrono::steady_clock::time_point>& arrivals) {
  // Arrivals at 0, 200 and 500 ms give {300, 200}. With fewer than two arrivals there is no gap,
  // and the starting values 0 and one hour come back.
  std::chrono::milliseconds longest{0}, shortest = std::chrono::hours(1);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]);
    longest = std::max(longest, gap);
    shortest = std::min(shortest, gap);
  }
  return {longest, shortest};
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
  // Printed for information only; no check depends on the time taken, so a slow machine can't fail
  // the test.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << "five submissions at once reached the chat in " << took.count() << " ms\n";

  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  std::vector<contacttest::ChatMessage> chat = api.chat();
  ASSERT_EQ(chat.size(), 5u);
  // The forms were handed over one after another, so the chat must show them in that same order.
  for (std::size_t i = 0; i < chat.size(); ++i) {
    EXPECT_NE(chat[i].text.find("Bezoeker " + std::to_string(i)), std::string::npos) << "in order: " << i;
  }
  // received() counts every request and chat() only the messages that got through. Five of each
  // means that no message needed a second attempt, which the chat's contents alone wouldn't show.
  EXPECT_EQ(api.received().size(), 5u) << "none was refused as too fast";
}

TEST(PacedForTheChat, TwoLongMessagesAtOnceBothArriveEachInOnePiece) {
  FakeBotApi api;
  api.limitEachChatTo(1s);
  TelegramNotifier notifier({api.url(), kToken, "-100777"});
  std::vector<ContactForm> forms = {formOf("Anna", longMessage("appel", 2)),
                                    formOf("Bram", longMessage("peer", 2))};
  // Makes sure the forms really are two messages long; with one part each, the check for parts
  // getting mixed up would prove nothing.
  ASSERT_EQ(contactMessageParts(forms[0]).size(), 2u);
  ASSERT_EQ(contactMessageParts(forms[1]).size(), 2u);

  std::vector<std::expected<void, std::string>> results = sendAtOnce(notifier, forms);
  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  std::vector<contacttest::ChatMessage> chat = api.chat();
  ASSERT_EQ(chat.size(), 4u);
  // The parts of one message follow each other, the first with the header: no other message between them.
  std::vector<std::string> expected = contactMessageParts(forms[0]);
  for (const std::string& part : contactMessageParts(forms[1])) expected.push_back(part);
  for (std::size_t i = 0; i < chat.size(); ++i) EXPECT_EQ(chat[i].text, expected[i]) << i;
  EXPECT_EQ(api.received().size(), 4u) << "none was refused as too fast";
}

TEST(PacedForTheChat, ALaterPartFailingIsToldAndTheSecondTrySendsOnlyWhatIsMissing) {
  FakeBotApi api;
  api.limitEachChatTo(200ms);
  TelegramNotifier notifier({api.url(), kToken, "-100777"}, pacedOptions(200ms));
  ContactForm form = formOf("Anna", longMessage("appel", 3));
  std::vector<std::string> parts = contactMessageParts(form);
  ASSERT_EQ(parts.size(), 3u);

  // The first request is accepted, the second gets the 500, and later ones get the server's usual
  // answer. So part 1 arrives, part 2 fails and part 3 must not be tried.
  api.answerNext({FakeAnswer{}, FakeAnswer{.status = 500, .body = "down"}});
  std::vector<std::expected<void, std::string>> first = sendAtOnce(notifier, {form});
  ASSERT_FALSE(first[0]);
  // The count of arrived parts is added to the usual status error, so the caller knows that the
  // chat holds part of the message.
  EXPECT_EQ(first[0].error(), "Telegram API error: down, Status Code: 500; 1 of 3 parts arrived");
  ASSERT_EQ(api.chat().size(), 1u);

  // Another message in between is sent whole, and doesn't count as a second try.
  EXPECT_TRUE(sendAtOnce(notifier, {formOf("Bram", longMessage("peer", 2))})[0]);
  // The same form again must go on at part 2, so this try takes two requests and not three.
  std::vector<std::expected<void, std::string>> second = sendAtOnce(notifier, {form});
  EXPECT_TRUE(second[0]) << second[0].error();

  std::vector<contacttest::ChatMessage> chat = api.chat();
  // One part from the first try, two from the other message and two from the second try.
  ASSERT_EQ(chat.size(), 5u);
  std::vector<std::string> mine;
  // Only the first form's words contain "appel", the other message is made of "peer", so this
  // picks out the parts of one message.
  for (const contacttest::ChatMessage& message : chat)
    if (message.text.find("appel") != std::string::npos) mine.push_back(message.text);
  EXPECT_EQ(mine, parts) << "each part once, in order";
  EXPECT_EQ(api.received().size(), 6u);  // 2 of the first try, 2 of the other message, 2 of the second try

  // The same message once more, after it arrived whole, is a message of its own again.
  EXPECT_TRUE(sendAtOnce(notifier, {form})[0]);
  // Five messages so far and three new ones: once all parts have arrived the notifier must not go
  // on treating the form as partly sent, or a repeated submission would lose its beginning.
  EXPECT_EQ(api.chat().size(), 8u);
}

struct TooManyRequestsCase {
  std::string name;
  FakeAnswer refusal;
};

TEST(PacedForTheChat, ARetryAfterIsWaitedForAndTheMessageArrivesOnce) {
  const std::vector<TooManyRequestsCase> cases = {
      {"in the body's parameters",
       {.status = 429, .body = R"({"ok":false,"error_code":429,"parameters":{"retry_after":1}})"}},
      {"in a Retry-After header", {.status = 429, .body = "slow down", .headers = "Retry-After: 1\r\n"}},
  };
  for (const TooManyRequestsCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBotApi api;
    // With a pace of only 10 ms, a gap of a second between the requests can come only from the
    // retry_after of 1.
    TelegramNotifier notifier({api.url(), kToken, "-100777"}, pacedOptions(10ms));
    api.answerNext({c.refusal});
    std::vector<std::expected<void, std::string>> results = sendAtOnce(notifier, {formOf("Anna")});
    EXPECT_TRUE(results[0]) << results[0].error();
    EXPECT_EQ(api.chat().size(), 1u);
    // Two requests for one chat message: the refused one and its repeat.
    ASSERT_EQ(api.received().size(), 2u);
    EXPECT_GE(gaps(api.arrivals()).second, 1s);
  }
}

TEST(PacedForTheChat, ARetryAfterPastTheCallsTimeLimitFailsAtOnce) {
  FakeBotApi api;
  TelegramOptions options = pacedOptions(10ms);
  // The wait asked for, 60 s, can't fit in these 10 s, so waiting would only delay a failure that
  // is already certain.
  options.callTimeout = 10s;
  TelegramNotifier notifier({api.url(), kToken, "-100777"}, options);
  api.answerNext({FakeAnswer{.status = 429, .body = R"({"ok":false,"parameters":{"retry_after":60}})"}});
  auto began = std::chrono::steady_clock::now();
  std::vector<std::expected<void, std::string>> results = sendAtOnce(notifier, {formOf("Anna")});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "told long before the time limit";
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error(),
            R"(Telegram API error: {"ok":false,"parameters":{"retry_after":60}}, Status Code: 429)");
  // No second request: the refusal is passed on as an ordinary status error, with its body
  // unchanged.
  EXPECT_EQ(api.received().size(), 1u);
  EXPECT_TRUE(api.chat().empty());
}

TEST(PacedForTheChat, MoreMessagesThanCanBeSentInTimeAreRefusedAtOnce) {
  // The server takes requests but holds its answers until release(), which keeps the first message
  // under way for as long as the test needs.
  FakeBotApi api(FakeAnswer{.held = true});
  TelegramOptions options = pacedOptions(10ms);
  options.maxQueuedMessages = 2;
  TelegramNotifier notifier({api.url(), kToken, "-100777"}, options);
  // One message under way, two waiting and one too many.
  std::vector<std::promise<std::expected<void, std::string>>> outcomes(4);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    notifier.sendToTelegram(formOf("Bezoeker " + std::to_string(i)),
                            [&outcomes, i](std::expected<void, std::string> r) { outcomes[i].set_value(r); });
    if (i == 0) {
      // Without this wait the first message might still be in the queue when the others come. It
      // would then take one of the two places, and the third would be refused instead of the
      // fourth.
      ASSERT_TRUE(api.waitForRequests(1));  // the first is on its way, two more may wait
    }
  }
  // Read before release(): the refusal has to come while the other three are still unanswered, not
  // once the queue has moved.
  std::expected<void, std::string> refused = outcomes[3].get_future().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to send HTTP request: too many messages are waiting for the chat");
  api.release();
  for (std::size_t i = 0; i < 3; ++i) {
    std::expected<void, std::string> result = outcomes[i].get_future().get();
    EXPECT_TRUE(result) << i << ": " << result.error();
  }
  EXPECT_EQ(api.chat().size(), 3u);
}

struct RetryAfterCase {
  std::string name;
  net::PostAnswer answer;
  // No value means that the answer named no usable wait, which differs from 0 s, a wait that was
  // given but is already over.
  std::optional<std::chrono::milliseconds> wait;
};

TEST(RetryAfterOf, TheLongerOfTheBodysAndTheHeadersWait) {
  // A fixed time makes the date cases exact: 08:49:47 in the header is 10 s after it, and 08:00:00
  // lies before it and gives 0 s.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // 1.2 s is rounded up to 2 s because rounding down would mean trying too early. 1e30 and the
  // twenty-digit header are beyond any 64-bit count, so they test that the limit of a day holds
  // without an overflow.
  const std::vector<RetryAfterCase> cases = {
      {"body", {429, R"({"ok":false,"parameters":{"retry_after":5}})"}, 5s},
      {"header in seconds", {429, "", "7"}, 7s},
      {"header as a date", {429, "", "Sun, 06 Nov 1994 08:49:47 GMT"}, 10s},
      {"a date gone by is no wait", {429, "", "Sun, 06 Nov 1994 08:00:00 GMT"}, 0s},
      {"both: the longer", {429, R"({"parameters":{"retry_after":3}})", "9"}, 9s},
      {"a negative wait is none", {429, R"({"parameters":{"retry_after":-4}})"}, 0s},
      {"a fraction is rounded up", {429, R"({"parameters":{"retry_after":1.2}})"}, 2s},
      {"a huge one is a day", {429, R"({"parameters":{"retry_after":1e30}})", "99999999999999999999"}, 24h},
      {"not a number", {429, R"({"parameters":{"retry_after":"soon"}})", "soon"}, std::nullopt},
      {"no JSON at all", {429, "Too Many Requests"}, std::nullopt},
  };
  for (const RetryAfterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryAfterOf(c.answer, now), c.wait);
  }
}

struct CutCase {
  std::string name;
  std::string text;
  std::size_t limit;
  // The length of the header at the start of the text, in bytes, while limit counts UTF-16 units.
  // Spaces and line breaks within these bytes are no places to cut.
  std::size_t headerBytes;
  std::vector<std::string> parts;
};

TEST(SplitMessage, CutsFallBetweenUserPerceivedCharactersAndNeverInTheHeader) {
  const std::string acute = "\xCC\x81";  // U+0301, combining
  // Three emoji of two units each and two joiners of one make 8 units. After "ab" that is 10, over
  // the limit of 9, so the sequence moves whole to the next part, where "c" still fits.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
  // Each flag is 4 units, so with limit 4 it fills a part by itself. A cut after an odd number of
  // indicators would pair up the wrong letters and show other flags.
  const std::string nl = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1";  // the flag NL: two regional indicators
  const std::string be = "\xF0\x9F\x87\xA7\xF0\x9F\x87\xAA";  // BE
  // Three bytes but one unit for each character, so limit 4 takes four of them, which is the 12
  // bytes of the expected first part.
  const std::string cjk =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0";  // six CJK characters
  // With "abcde" and a combining mark, five units would end between the e and its mark, so the cut
  // goes back to "abcd". In the last case the cluster alone has 4 units and the limit is 2, so
  // keeping it whole is impossible and it is cut between code points. A headerBytes of 5 leaves
  // the line break at index 5 usable, while 7 rules out both earlier breaks and the cut falls at
  // the limit.
  const std::vector<CutCase> cases = {
      {"a letter keeps its combining mark", "abcde" + acute + "fg", 5, 0, {"abcd", "e" + acute + "fg"}},
      {"a space before a combining mark is part of a character",
       "abc " + acute + "de",
       5,
       0,
       {"abc " + acute, "de"}},
      {"and no place to cut", "abc " + acute + "de", 4, 0, {"abc", " " + acute + "de"}},
      {"an emoji sequence stays whole", "ab" + family + "cd", 9, 0, {"ab", family + "c", "d"}},
      {"flags stay pairs", "a" + nl + be, 4, 0, {"a", nl, be}},
      {"CJK without spaces is cut between characters", cjk, 4, 0, {cjk.substr(0, 12), cjk.substr(12)}},
      {"a space just past the limit is cut at", "aaaa bbbb", 4, 0, {"aaaa", "bbbb"}},
      {"a line break just past the limit is cut at", "aaaa\nbbbb", 4, 0, {"aaaa", "bbbb"}},
      {"a CR LF line break goes whole", "aaaa\r\nbbbb", 5, 0, {"aaaa", "bbbb"}},
      {"the header's spaces are no place to cut",
       "aa bb\n" + std::string(14, 'x'),
       12,
       5,
       {"aa bb", std::string(12, 'x'), "xx"}},
      {"nor the header's line breaks",
       "a\nb c\nd" + std::string(10, 'x'),
       12,
       7,
       {"a\nb c\ndxxxxx", std::string(5, 'x')}},
      {"one cluster longer than a part is cut between its code points",
       "e" + acute + acute + acute,
       2,
       0,
       {"e" + acute, acute + acute}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitMessage(c.text, c.limit, c.headerBytes), c.parts);
  }
}

TEST(ContactMessageParts, TheHeaderStaysWholeInTheFirstPart) {
  ContactForm form = formOf("Anna de Vries met een lange naam");
  form.Service = "Overstap naar Linux, met alle gegevens";
  // A message without any space is the hardest case: the only breaks near the limit are those in
  // the header, so a splitter looking for a place to cut would be drawn there. The other two cover
  // ordinary words and a message that fits in one part.
  for (std::string message :
       {std::string(6'000, 'x'), repeated("woord ", 6'000), std::string("kort bericht")}) {
    form.Message = message;
    std::vector<std::string> parts = contactMessageParts(form);
    std::string full = formatContactMessage(form);
    // Taken from the formatted text, so escaped values are included. It ends with the "*Bericht:*"
    // label and leaves out the line break after it, where a cut is allowed.
    std::string header = full.substr(0, full.find("*Bericht:*") + std::string("*Bericht:*").size());
    ASSERT_FALSE(parts.empty());
    EXPECT_TRUE(parts[0].starts_with(header)) << parts[0].substr(0, 300);
    for (const std::string& part : parts) EXPECT_LE(utf16Length(part), kTelegramMessageLimit);
  }
}

}  // namespace
}  // namespace contact
