// The contact page and its submissions, through contactHandler, with small fixture templates and a fake Bot
// API.

#include "contact/contact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/loop_resumer.hpp"
#include "contact/cross_site.hpp"
#include "contact/field_limits.hpp"
#include "contact/submission_table.hpp"
#include "contact/telegram.hpp"
#include "fake_bot_api.hpp"
#include "support/log_capture.hpp"
#include "support/memory_body.hpp"
#include "support/run_task.hpp"
#include "tmpl/template_set.hpp"

// Table rows name only the members that matter to them; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Optimised, g++ 12 also takes the defaulted strings inside those initialisers for uninitialised ones.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace contact {
namespace {

using contacttest::FakeAnswer;
using contacttest::FakeBotApi;
using testsupport::LogCapture;
using testsupport::MemoryBody;
using namespace std::chrono_literals;

// The default bot token. It has to turn up in the path of a sent request, and the log checks look
// both for the whole of it and for the word "secret" alone, so keep that word in it.
const std::string kToken = "123456:secret-bot-token";
const std::string kUrlEncoded = "application/x-www-form-urlencoded";
const std::string kValidBody = "name=Jan&email=jan%40example.nl&message=Hallo";

// Every field of the record that the contact page shows, each in a place of its own.
constexpr const char* kContactFixture = R"(<!DOCTYPE html>
<title>{{.Title}}</title>
<p id="page">{{.CurrentPage}}</p>
<p id="error">{{.ErrorMessage}}</p>
<p id="success">{{.SuccessMessage}}</p>
<input name="name" value="{{.FormData.Name}}">
<input name="email" value="{{.FormData.Email}}">
<input name="phone" value="{{.FormData.Phone}}">
<input name="computer" value="{{.FormData.Computer}}">
<input name="service" value="{{.FormData.Service}}">
<textarea name="message">{{.FormData.Message}}</textarea>
)";

// Gives the text from the first `open` up to the next `close`. When `open` is absent the result is
// a marker instead of "", so a check that expects an empty field can't pass on a page that lacks
// the field. When `close` is absent, substr cuts the huge count down to the rest of the text.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  std::size_t start = text.find(open);
  if (start == std::string::npos) return "<missing " + std::string(open) + ">";
  start += open.size();
  return text.substr(start, text.find(close, start) - start);
}

// What a rendered contact page shows.
struct Page {
  int status = 0;
  std::string body;
  // Raw markup, with no entities decoded. On a reply that isn't the page, such as the short 403
  // text, this gives the "<missing ...>" marker.
  std::string error() const { return between(body, "<p id=\"error\">", "</p>"); }
  std::string success() const { return between(body, "<p id=\"success\">", "</p>"); }
  // The search text repeats the fixture's attribute order and quoting exactly, so a change in the
  // fixture's input lines has to be made here too. The message sits between textarea tags instead
  // of in a value attribute.
  std::string field(std::string_view name) const {
    if (name == "message") return between(body, "<textarea name=\"message\">", "</textarea>");
    return between(body, "<input name=\"" + std::string(name) + "\" value=\"", "\">");
  }
  // Filled by position, so the order here has to stay that of ContactForm's members.
  ContactForm form() const {
    return {field("name"),     field("email"),   field("phone"),
            field("computer"), field("service"), field("message")};
  }
};

// The defaults make up a submission that succeeds, so that submit({}) is a valid post and a test
// names just what it changes.
struct Submission {
  std::string method = "POST";
  std::string query;
  // With nullopt the request has no Content-Type header at all, which is a different case from a
  // header with an empty value.
  std::optional<std::string> contentType = kUrlEncoded;
  std::string body = kValidBody;
  // When set, the body fails as it is read and the text in `body` is not used.
  bool unreadableBody = false;
  std::string remoteAddr = "192.0.2.7:5000";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SiteOptions {
  FakeAnswer answer;
  std::string botToken = kToken;
  std::string chatId = "-100777";
  std::size_t tableCapacity = kSubmissionTableCapacity;
  net::ClientLimits calls = {kTelegramMaxCalls, kTelegramMaxWaitingCalls, kTelegramStartWait};
  std::chrono::milliseconds callTimeout = 5s;
  // The name of the library that the notifier loads for its calls. A name that can't be loaded
  // makes a send fail before a request reaches the fake API.
  std::string curlLibrary = std::string(net::kCurlLibrary);
  // The chat's pace is the notifier's tests' business; here it only slows the page's tests down.
  std::chrono::milliseconds chatInterval = 10ms;
};

// The contact page wired as the server wires it, with a clock that moves only when told to.
class Site {
 public:
  // Members are initialised in the order they are declared, not in the order of this list: api_
  // has to stand before notifier_ takes its URL. The table's clock captures `this` and reads `now`
  // at the time of the call, so a test moves time by changing `now`, and a Site must stay at the
  // address where it was built.
  explicit Site(SiteOptions options = {})
      : api_(options.answer),
        table_([this] { return now; }, options.tableCapacity),
        pages_(configWith(), templates()),
        notifier_({api_.url(), options.botToken, options.chatId}, quickNotifier(options)),
        contact_(pages_, contactPage(),
                 ContactSettings{web::parseTrustedProxies(web::kDefaultTrustedProxies).value()}, table_,
                 notifier_) {}

  // Runs one request through the route handler; `reads` tells how often its body was read.
  Page submit(const Submission& submission, int* reads = nullptr) {
    web::Request request = requestFor(submission);
    MemoryBody body = submission.unreadableBody ? MemoryBody::failing("unexpected end of body")
                                                : MemoryBody(submission.body);
    // The request holds a bare pointer to a body on this stack frame. That works because runToEnd
    // comes back with the finished response, so the handler is done with the body before it goes.
    request.body = &body;
    web::Response response = testsupport::runToEnd(contact_.contactHandler(request));
    // Callers start their counter at -1, so a 0 afterwards shows that the count was really taken
    // and the body left alone.
    if (reads) *reads = body.reads();
    return Page{response.status, std::string(response.bodyBytes())};
  }

  // Static, so that tests which drive the handler by themselves can use it as well. The body
  // pointer is not set here: the caller has to point it at a body that outlives the handling.
  static web::Request requestFor(const Submission& submission) {
    web::Request request;
    request.method = submission.method;
    request.rawQuery = submission.query;
    // The question mark is added just for a query that isn't empty: "a=1;b=2" gives
    // /contact?a=1;b=2, and "" gives plain /contact.
    request.target = "/contact" + (submission.query.empty() ? "" : "?" + submission.query);
    request.path = request.rawPath = "/contact";
    request.remoteAddr = submission.remoteAddr;
    if (submission.contentType) request.headers.add("Content-Type", *submission.contentType);
    for (const auto& [name, value] : submission.headers) request.headers.add(name, value);
    return request;
  }

  // Counts requests that arrived at the fake API, whatever came of them: one that was refused with
  // a 400 or left without an answer counts too.
  std::size_t sent() const { return api_.received().size(); }

  LogCapture log;  // first, so that it outlives the notifier's thread
  // Read without a lock through the table's clock, also from the visitor threads of submitAtOnce,
  // so move it only while no submission is running.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;

  // Destruction runs from the bottom up: contact_ goes first and then the notifier, while the
  // pages, the table and the fake API they were given are still there. Keep this order when adding
  // members.
  FakeBotApi api_;
  SubmissionTable table_;
  pages::Pages pages_;
  TelegramNotifier notifier_;
  Contact contact_;

  // The contact page's entry, as the site's outline gives it.
  static pages::PageEntry contactPage() {
    // The first value comes back on the page as CurrentPage and the fourth as its title. The
    // template name has to equal the one that templates() registers.
    return {"contact", "/contact", "contact.html", "Contact - Acme Linux", "Contact"};
  }

  static Config configWith() {
    Config config;
    config.CompanyName = "Acme Linux";
    config.Email = "hallo@acme.example";
    return config;
  }

 private:
  static std::shared_ptr<const tmpl::TemplateSet> templates() {
    return tmpl::parseSources({{"contact.html", kContactFixture}}).value();
  }
  // Carries the site's options over to the notifier and sets short fixed times for the rest, so
  // that a test of a failing call doesn't wait long.
  static TelegramOptions quickNotifier(const SiteOptions& site) {
    TelegramOptions options;
    options.client = site.calls;
    options.callTimeout = site.callTimeout;
    options.connectTimeout = 2s;
    options.curlLibrary = site.curlLibrary;
    options.chatInterval = site.chatInterval;
    // Stays below the shortest call limit that a test here sets, which is 1 s.
    options.leastTimeForAMessage = 300ms;
    return options;
  }
};

// A row that leaves the expectations out expects no message, an empty form, no request, no log
// line and no cooldown. What a row does name is therefore the full list of effects it allows.
struct OutcomeCase {
  std::string name;
  Submission submission;
  SiteOptions site;
  std::string error;    // the expected ErrorMessage
  std::string success;  // the expected SuccessMessage
  ContactForm form;     // the expected refilled form
  std::size_t sent = 0;
  std::string logged;  // the start of the one expected log line, or "" for none
  bool coolingDown = false;
};

// Runs the rows one by one, each on a new Site. The rows share one client address, so on a common
// Site the first success would turn the later ones away with the cooldown text.
TEST(ContactForm, OutcomeOfEachKindOfSubmission) {
  const std::string parseError(kParseErrorText), missing(kMissingFieldsText), sendError(kSendErrorText),
      thanks(kThankYouText);
  // This JSON has to come back unchanged inside the log line, followed by the status code.
  const std::string refused = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
  auto post = [](std::string body, std::string query = "") {
    Submission s;
    s.body = std::move(body);
    s.query = std::move(query);
    return s;
  };
  // A well-formed multipart body that does carry a name. The row expects an empty form, which
  // shows that its value isn't picked up.
  Submission multipart = post("--x\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nJan\r\n--x--\r\n");
  multipart.contentType = "multipart/form-data; boundary=x";
  Submission multipartWithQuery = multipart;
  // Same multipart body, with the required fields now in the query. The submission succeeds, so a
  // body that yields no values doesn't keep the query from being used.
  multipartWithQuery.query = kValidBody;
  Submission noContentType = post(kValidBody);
  // The body stays valid. Without a type it is passed over rather than refused, so the row expects
  // the missing-fields text and not the parse error.
  noContentType.contentType.reset();
  Submission upperCaseType = post(kValidBody);
  upperCaseType.contentType = "Application/X-WWW-Form-URLEncoded; charset=UTF-8";
  Submission badType = post(kValidBody);
  // A parameter without "=" and a value makes the whole header malformed, whereas the
  // "charset=UTF-8" of the row above it is accepted and ignored.
  badType.contentType = "application/x-www-form-urlencoded; charset";
  Submission unreadable = post(kValidBody);
  unreadable.unreadableBody = true;

  // Repeats a whole piece of text, for escapes such as %C3%A9 where one character takes six
  // characters of the body.
  auto repeat = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  // What kValidBody decodes to. The rows with a failed send expect it back, so that the visitor
  // can try again without typing it anew.
  const ContactForm sample{"Jan", "jan@example.nl", "", "", "", "Hallo"};
  // The form comes back filled after missing fields or a failed send, and empty after a success or
  // a parse error. In the row on trimming, the name's literal is split after \xA0 because the "de"
  // that follows are hex digits too and would be read as part of the escape.
  std::vector<OutcomeCase> cases = {
      {.name = "valid",
       .submission =
           post("name=Jan&email=jan%40example.nl&phone=06&computer=HP&service=Advies&message=Hallo%0Aja"),
       .success = thanks,
       .sent = 1,
       .coolingDown = true},
      {.name = "only the required fields",
       .submission = post(kValidBody),
       .success = thanks,
       .sent = 1,
       .coolingDown = true},
      {.name = "name missing",
       .submission = post("email=a%40b.nl&phone=06&message=Hallo"),
       .error = missing,
       .form = {"", "a@b.nl", "06", "", "", "Hallo"}},
      {.name = "email missing",
       .submission = post("name=Jan&message=Hallo"),
       .error = missing,
       .form = {"Jan", "", "", "", "", "Hallo"}},
      {.name = "message missing",
       .submission = post("name=Jan&email=a%40b.nl&service=Advies"),
       .error = missing,
       .form = {"Jan", "a@b.nl", "", "", "Advies", ""}},
      {.name = "name only spaces",
       .submission = post("name=+++&email=a%40b.nl&message=Hallo"),
       .error = missing,
       .form = {"", "a@b.nl", "", "", "", "Hallo"}},
      {.name = "name only no-break spaces",
       .submission = post("name=%C2%A0%C2%A0&email=a%40b.nl&message=Hallo"),
       .error = missing,
       .form = {"", "a@b.nl", "", "", "", "Hallo"}},
      {.name = "values trimmed at both ends only",
       .submission = post("name=+%09Jan+%C2%A0de+Vries%E3%80%80&email=+a%40b.nl&phone=+06+"),
       .error = missing,
       .form = {"Jan \xC2\xA0"
                "de Vries",
                "a@b.nl", "06", "", "", ""}},
      {.name = "body value before query value",
       .submission = post("name=Body&email=a%40b.nl", "name=Query&phone=06"),
       .error = missing,
       .form = {"Body", "a@b.nl", "06", "", "", ""}},
      {.name = "first of repeated values",
       .submission = post("name=Een&name=Twee&email=a%40b.nl"),
       .error = missing,
       .form = {"Een", "a@b.nl", "", "", "", ""}},
      {.name = "multipart gives no values", .submission = multipart, .error = missing},
      {.name = "multipart with the fields in the query",
       .submission = multipartWithQuery,
       .success = thanks,
       .sent = 1,
       .coolingDown = true},
      {.name = "no Content-Type gives no body values", .submission = noContentType, .error = missing},
      {.name = "media type in any case, parameters ignored",
       .submission = upperCaseType,
       .success = thanks,
       .sent = 1,
       .coolingDown = true},
      {.name = "semicolon in the query",
       .submission = post(kValidBody, "a=1;b=2"),
       .error = parseError,
       .logged = "Error parsing form: "},
      {.name = "bad escape in the body",
       .submission = post("name=Jan&email=a%ZZ&message=Hallo"),
       .error = parseError,
       .logged = "Error parsing form: "},
      {.name = "malformed Content-Type",
       .submission = badType,
       .error = parseError,
       .logged = "Error parsing form: "},
      {.name = "unreadable body",
       .submission = unreadable,
       .error = parseError,
       .logged = "Error parsing form: unexpected end of body"},
      {.name = "service answers 400",
       .submission = post(kValidBody),
       .site = {.answer = {400, refused}},
       .error = sendError,
       .form = sample,
       .sent = 1,
       .logged = "Error sending message to Telegram: Telegram API error: " + refused + ", Status Code: 400"},
      {.name = "service answers 201",
       .submission = post(kValidBody),
       .site = {.answer = {201, "{}"}},
       .error = sendError,
       .form = sample,
       .sent = 1,
       .logged = "Error sending message to Telegram: Telegram API error: {}, Status Code: 201"},
      {.name = "the chat client's library can't be loaded",
       .submission = post(kValidBody),
       .site = {.curlLibrary = "libcurl-not-installed.so.4"},
       .error = sendError,
       .form = sample,
       .logged = "Error sending message to Telegram: failed to send HTTP request: could not load "
                 "libcurl-not-installed.so.4: "},
      {.name = "honeypot filled",
       .submission = post(kValidBody + "&website=http%3A%2F%2Fspam.example"),
       .success = thanks},
      {.name = "honeypot filled, required fields missing",
       .submission = post("website=x"),
       .success = thanks},
      {.name = "honeypot left empty",
       .submission = post(kValidBody + "&website=+"),
       .success = thanks,
       .sent = 1,
       .coolingDown = true},
      {.name = "chat id empty",
       .submission = post(kValidBody),
       .site = {.chatId = ""},
       .success = thanks,
       .coolingDown = true},
      {.name = "bot token empty",
       .submission = post(kValidBody),
       .site = {.botToken = ""},
       .success = thanks,
       .coolingDown = true},
      {.name = "fields at their limits, in characters not bytes",
       .submission = post("name=" + repeat("%C3%A9", 200) + "&email=" + std::string(310, 'a') + "%40b.nl" +
                          "&phone=" + std::string(200, '6') + "&message=" + repeat("ab%0D%0A", 300)),
       .success = thanks,
       .sent = 1,
       .coolingDown = true},
      {.name = "body larger than the form can be",
       .submission = post(kValidBody + "&x=" + std::string(kMaxContactBodyBytes, 'x')),
       .error = parseError,
       .logged = "Error parsing form: "},
  };
  // A field over its limit: the missing-fields outcome, the values shown again, one line naming field and
  // limit, nothing sent.
  for (const FieldLimit& limit : kFieldLimits) {
    // Starts from values that are all acceptable, so that the one field changed below is the sole
    // reason for the refusal.
    ContactForm filled{"Jan", "jan@example.nl", "06", "HP", "Advies", "Hallo"};
    // limit.value points to a member of ContactForm, so this overwrites the field that the limit
    // is about. One character more than allowed is the smallest value to be refused: a limit of
    // 200 gives 201.
    filled.*limit.value = std::string(limit.characters + 1, 'x');
    // Just the @ is escaped, since the other values are letters and digits. When the email itself
    // is the long field it has no @, and the replacement leaves it as it is.
    std::string body = "name=" + filled.Name +
                       "&email=" + std::regex_replace(filled.Email, std::regex("@"), "%40") +
                       "&phone=" + filled.Phone + "&computer=" + filled.Computer +
                       "&service=" + filled.Service + "&message=" + filled.Message;
    cases.push_back({.name = std::string(limit.field) + " over its limit",
                     .submission = post(body),
                     .error = missing,
                     .form = filled,
                     .logged = "contact form: refused a submission whose " + std::string(limit.field) +
                               " is longer than " + std::to_string(limit.characters) + " characters"});
  }
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.site);
    Page page = site.submit(c.submission);
    // Refusals and failed sends are answered with 200 as well; what went wrong is told by the text
    // on the page.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.error(), c.error);
    EXPECT_EQ(page.success(), c.success);
    ContactForm form = page.form();
    // The refilled values are the trimmed ones. "+%09Jan+%C2%A0de+Vries%E3%80%80" loses its
    // leading space and tab and its trailing wide space, and keeps the space and no-break space in
    // the middle.
    EXPECT_EQ(form.Name, c.form.Name);
    EXPECT_EQ(form.Email, c.form.Email);
    EXPECT_EQ(form.Phone, c.form.Phone);
    EXPECT_EQ(form.Computer, c.form.Computer);
    EXPECT_EQ(form.Service, c.form.Service);
    EXPECT_EQ(form.Message, c.form.Message);
    // The rows answered with 400 and 201 expect one request, because the service was reached. The
    // row with the library that can't be loaded expects none.
    EXPECT_EQ(site.sent(), c.sent);
    std::vector<std::string> lines = site.log.lines();
    if (c.logged.empty()) {
      // The text after << is built only when the check fails, and then there is a first line to
      // show.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Stops the test when the count is off, since the next check reads lines[0].
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
    // The cooldown doesn't simply follow the thank-you text. A filled honeypot is thanked but
    // starts none, while an empty chat id or bot token sends nothing and still starts one.
    EXPECT_EQ(site.table_.coolingDown("192.0.2.7"), c.coolingDown);
  }
}

// The method is compared exactly, so "post" and "Post" count as other methods and get the plain
// form.
TEST(ContactForm, OtherMethodsShowTheEmptyForm) {
  for (std::string method : {"GET", "HEAD", "PUT", "post", "Post", "DELETE"}) {
    SCOPED_TRACE(method);
    Site site;
    int reads = -1;
    // Keeps the valid default body, so a handler that did read it would show the values, a request
    // or a cooldown.
    Submission submission{.method = method};
    Page page = site.submit(submission, &reads);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Contact - Acme Linux</title>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<p id=\"page\">contact</p>"), std::string::npos) << page.body;
    EXPECT_EQ(page.error(), "");
    EXPECT_EQ(page.success(), "");
    EXPECT_EQ(page.field("name"), "");
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(site.sent(), 0u);
    EXPECT_FALSE(site.table_.coolingDown("192.0.2.7"));
  }
}

TEST(ContactForm, SendsTheTrimmedValues) {
  Site site;
  Submission submission;
  // Has something to trim around the name, the email and the message, and a phone that is a single
  // space.
  submission.body = "name=+%09Jan_de+Vries%E3%80%80&email=+a%40b.nl&phone=+&message=%0AHallo%0D%0A";
  ASSERT_EQ(site.submit(submission).success(), kThankYouText);
  std::vector<contacttest::ReceivedRequest> received = site.api_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/bot" + kToken + "/sendMessage");
  // The body is JSON, so the backslash of the chat's own escape appears twice and a line break is
  // the two characters \n. The name Jan_de Vries becomes Jan\_de Vries for the chat and Jan\\_de
  // Vries here.
  EXPECT_NE(received[0].body.find(R"(*Naam:* Jan\\_de Vries\n)"), std::string::npos) << received[0].body;
  EXPECT_NE(received[0].body.find(R"(*Email:* a@b\\.nl\n)"), std::string::npos) << received[0].body;
  // A phone of one space is trimmed to nothing and then counts as not given.
  EXPECT_NE(received[0].body.find(R"(*Telefoon:* N/A\n)"), std::string::npos) << received[0].body;
  // The message is the last part of the text, so the closing quote and brace right after Hallo
  // show that the trailing line break was cut.
  EXPECT_NE(received[0].body.find(R"(*Bericht:*\nHallo"})"), std::string::npos) << received[0].body;
  EXPECT_NE(received[0].body.find(R"("chat_id":"-100777")"), std::string::npos) << received[0].body;
}

TEST(ContactForm, CooldownLastsFiveMinutesFromASuccess) {
  Site site;
  ASSERT_EQ(site.submit({}).success(), kThankYouText);

  // One second short of the five minutes, with the site's own clock; no real time passes.
  site.now += 4min + 59s;
  Page early = site.submit({});
  EXPECT_EQ(early.error(), kCooldownText);
  EXPECT_EQ(early.success(), "");
  EXPECT_EQ(early.field("name"), "");  // the form was never read
  EXPECT_EQ(site.sent(), 1u);

  site.now += 1s;  // exactly five minutes after the success
  // Also shows that the attempt refused at 4:59 did not start the five minutes again.
  EXPECT_EQ(site.submit({}).success(), kThankYouText);
  EXPECT_EQ(site.sent(), 2u);
  EXPECT_TRUE(site.log.lines().empty());
}

// All the submissions come from one address, so a cooldown started by an earlier one would show as
// the cooldown text in a later one.
TEST(ContactForm, RejectedOrFailedSubmissionsStartNoCooldown) {
  Site site({.answer = {500, "down"}});
  Submission missing;
  missing.body = "name=Jan";
  EXPECT_EQ(site.submit(missing).error(), kMissingFieldsText);
  Submission malformed;
  malformed.query = "a=1;b=2";
  EXPECT_EQ(site.submit(malformed).error(), kParseErrorText);
  EXPECT_EQ(site.submit({}).error(), kSendErrorText);
  EXPECT_EQ(site.submit({}).error(), kSendErrorText);  // a failed send may be retried at once

  // Puts back the default answer, which the notifier takes as a success.
  site.api_.setAnswer({});
  EXPECT_EQ(site.submit({}).success(), kThankYouText);
  // Two failed sends and the success. The two submissions rejected before them never reached the
  // service.
  EXPECT_EQ(site.sent(), 3u);
}

// A stranger's page posting the form in a visitor's browser: 403 with a short text, nothing read or sent, no
// cooldown; the same visitor's own submission right after goes through.
TEST(ContactForm, CrossSiteSubmissionsAreRefused) {
  // The three ways to be foreign: both headers say so, Sec-Fetch-Site says so alone, where
  // "same-site" is not enough to pass, or Origin alone names another host than Host does.
  const std::vector<std::vector<std::pair<std::string, std::string>>> foreign = {
      {{"Host", "example.nl"}, {"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
      {{"Host", "example.nl"}, {"Sec-Fetch-Site", "same-site"}},
      {{"Host", "example.nl"}, {"Origin", "https://evil.example"}},
  };
  Site site;
  for (const auto& headers : foreign) {
    int reads = -1;
    Page page = site.submit({.headers = headers}, &reads);
    EXPECT_EQ(page.status, 403);
    // The whole body is compared, because this reply is a line of plain text and not the contact
    // page.
    EXPECT_EQ(page.body, std::string(kCrossSiteText) + "\n");
    EXPECT_EQ(reads, 0);
  }
  EXPECT_EQ(site.sent(), 0u);
  EXPECT_FALSE(site.table_.coolingDown("192.0.2.7"));
  EXPECT_TRUE(site.log.lines().empty());
  // Origin carries a scheme and Host doesn't; it is the host example.nl in both that makes this
  // the site's own form.
  Page own = site.submit({.headers = {{"Host", "example.nl"}, {"Origin", "https://example.nl"}}});
  EXPECT_EQ(own.success(), kThankYouText);
  EXPECT_EQ(site.submit({}).error(), kCooldownText);  // neither header: served as before
  EXPECT_EQ(site.sent(), 1u);
}

TEST(ContactForm, MalformedPostDuringACooldownIsNotReadAndLogsNothing) {
  Site site;
  ASSERT_EQ(site.submit({}).success(), kThankYouText);
  // The query, the content type and the body are each malformed, and parsing them would log an
  // error. The cooldown text, zero reads and an empty log together show that the cooldown is
  // checked before any parsing.
  Submission malformed;
  malformed.query = "a=1;b=2";
  malformed.contentType = "application/x-www-form-urlencoded; charset";
  malformed.body = "%%%";
  for (const Submission& submission : {malformed, Submission{.contentType = std::nullopt, .body = ""}}) {
    int reads = -1;
    Page page = site.submit(submission, &reads);
    EXPECT_EQ(page.error(), kCooldownText);
    EXPECT_EQ(reads, 0);
  }
  EXPECT_TRUE(site.log.lines().empty());
  EXPECT_EQ(site.sent(), 1u);
}

TEST(ContactForm, CooldownIsPerClientAddress) {
  Site site;
  // Builds a valid submission from the given remote address, with the headers a proxy would add.
  auto from = [](std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Submission s;
    s.remoteAddr = std::move(remote);
    s.headers = std::move(headers);
    return s;
  };
  ASSERT_EQ(site.submit(from("192.0.2.7:5000")).success(), kThankYouText);
  EXPECT_EQ(site.submit(from("192.0.2.7:6000")).error(), kCooldownText);  // the port doesn't count
  EXPECT_EQ(site.submit(from("192.0.2.8:5000")).success(), kThankYouText);

  // Behind a trusted proxy each forwarded client has its own key.
  Submission viaProxy = from("127.0.0.1:4000", {{"X-Forwarded-For", "203.0.113.5, 127.0.0.1"}});
  EXPECT_EQ(site.submit(viaProxy).success(), kThankYouText);
  EXPECT_EQ(site.submit(viaProxy).error(), kCooldownText);
  EXPECT_EQ(site.submit(from("127.0.0.1:4000", {{"X-Real-IP", "203.0.113.6"}})).success(), kThankYouText);

  // A visitor who names another address itself still counts under its own.
  EXPECT_EQ(site.submit(from("192.0.2.7:5000", {{"X-Forwarded-For", "198.51.100.1"}})).error(),
            kCooldownText);
  EXPECT_EQ(site.sent(), 4u);
}

TEST(ContactForm, FullTableForgetsTheOldestClient) {
  Site site({.tableCapacity = 2});
  for (std::string remote : {"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1"}) {
    Submission s;
    s.remoteAddr = remote;
    ASSERT_EQ(site.submit(s).success(), kThankYouText);
  }
  EXPECT_EQ(site.table_.size(), 2u);
  Submission first;
  first.remoteAddr = "192.0.2.1:1";
  EXPECT_EQ(site.submit(first).success(), kThankYouText);
  Submission third;
  third.remoteAddr = "192.0.2.3:1";
  EXPECT_EQ(site.submit(third).error(), kCooldownText);
}

TEST(ContactForm, UnreachableServiceLogsWithoutTheToken) {
  // Lends its pages, table and log to a second Contact below; its own notifier is not used. It
  // comes first so that the log outlives the second notifier.
  Site site;
  std::string url = contacttest::unreachableUrl();
  TelegramNotifier notifier({url, kToken, "1"});
  Contact unreachable(site.pages_, Site::contactPage(), ContactSettings{web::TrustedProxies()}, site.table_,
                      notifier);
  web::Request request = Site::requestFor({});
  MemoryBody body(kValidBody);
  request.body = &body;
  web::Response response = testsupport::runToEnd(unreachable.contactHandler(request));
  Page page{response.status, std::string(response.bodyBytes())};
  EXPECT_EQ(page.error(), kSendErrorText);
  // A failed send gives the visitor's values back.
  EXPECT_EQ(page.field("name"), "Jan");
  std::vector<std::string> lines = site.log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error sending message to Telegram: failed to send HTTP request: "),
            std::string::npos)
      << lines[0];
  // The token is part of the request's path, so an error text that quoted the URL would bring it
  // into the log. The next check catches a token that was cut short but still shows its telling
  // part.
  EXPECT_EQ(lines[0].find(kToken), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  EXPECT_FALSE(site.table_.coolingDown("192.0.2.7"));
}

TEST(ContactForm, VisitorMarkupIsEscapedOnTheRefilledForm) {
  Site site;
  Submission submission;
  submission.body =
      "name=%3Cscript%3Ealert(1)%3C%2Fscript%3E&email=%22%3E%3Cb%3E&message=%3C%2Ftextarea%3E%3Cimg+src%3Dx%"
      "3E";
  // Decodes to the text &amp; as typed by the visitor. It has to be escaped once more, to
  // &amp;amp;, or the page would show a bare & in its place.
  submission.query = "phone=%26amp%3B";
  Submission noEmail = submission;
  // Leaves out the email so that the form comes back filled; after a success it would be empty and
  // there would be no markup to look at.
  noEmail.body = "name=%3Cscript%3Ealert(1)%3C%2Fscript%3E&message=%3C%2Ftextarea%3E%3Cimg+src%3Dx%3E";
  Page page = site.submit(noEmail);
  ASSERT_EQ(page.error(), kMissingFieldsText);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<img"), std::string::npos) << page.body;
  // The fixture's own closing tag is followed by a line break, so this sequence can only come from
  // a message that closed the textarea itself.
  EXPECT_EQ(page.body.find("</textarea><"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("&lt;script&gt;"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("&amp;amp;"), std::string::npos) << page.body;
}

// Stands in for a server thread's event loop: coroutines that the chat call hands back wait here until the
// test resumes them on its own thread, or are dropped as by a loop that has ended.
class TestLoop : public base::detail::LoopResumer {
 public:
  // `running` is what resume() answers: true for a loop that will go on with the coroutine, false
  // for one that has ended.
  explicit TestLoop(bool running) : running_(running) {}
  // Called from another thread than the test's, hence the lock. The handle is kept even when the
  // answer is false, so that a test can still wait for the moment the call ended.
  bool resume(std::coroutine_handle<> handle) override {
    {
      std::lock_guard lock(mutex_);
      handedBack_.push_back(handle);
    }
    changed_.notify_all();
    return running_;
  }
  bool anyHandedBack() {
    std::lock_guard lock(mutex_);
    return !handedBack_.empty();
  }
  // The next coroutine handed back, waiting a bounded time; null when none came.
  std::coroutine_handle<> next() {
    // Waiting on the condition itself covers a coroutine handed back before the wait began as well
    // as a wake-up without cause. After 10 s a test gets null and fails instead of hanging.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !handedBack_.empty(); })) return nullptr;
    // Oldest first. The handle doesn't own the coroutine; its Task does, so it may be resumed only
    // while that Task lives.
    std::coroutine_handle<> handle = handedBack_.front();
    handedBack_.erase(handedBack_.begin());
    return handle;
  }

 private:
  const bool running_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::coroutine_handle<>> handedBack_;
};

// TearDown also runs when an ASSERT has ended the test early, so the loop never stays installed
// for the tests after it.
class OnTestLoop : public testing::Test {
 protected:
  void install(std::shared_ptr<TestLoop> loop) { base::detail::setCurrentLoop(std::move(loop)); }
  void TearDown() override { base::detail::setCurrentLoop(nullptr); }
};

TEST_F(OnTestLoop, TheChatCallDoesNotHoldTheConnectionThread) {
  // A held answer: the fake API takes the request and keeps its reply until release(), which gives
  // the test time to look at the handler in between.
  Site site({.answer = {.held = true}});
  auto loop = std::make_shared<TestLoop>(true);
  // Has to come before the handler starts, so that its chat call finds this loop to hand the
  // coroutine back to.
  install(loop);
  web::Request request = Site::requestFor({});
  MemoryBody body(kValidBody);
  request.body = &body;

  // Nothing runs until the first resume(). The request and its body are declared before the task
  // and so are destroyed after it, as the suspended handler still refers to them.
  base::Task<web::Response> task = site.contact_.contactHandler(request);
  task.handle().resume();  // runs here until it hands the chat call to the notifier
  // Once the request has arrived the call is surely under way, so the two checks below don't pass
  // merely because it had not begun.
  ASSERT_TRUE(site.api_.waitForRequests(1));
  EXPECT_FALSE(task.handle().done());  // this thread is free while the call waits for its answer
  EXPECT_FALSE(loop->anyHandedBack());

  site.api_.release();
  std::coroutine_handle<> handedBack = loop->next();
  ASSERT_TRUE(handedBack);
  handedBack.resume();  // the handler goes on on the thread it started on
  ASSERT_TRUE(task.handle().done());
  // The 200 is filled in by hand; only the body is looked at here.
  Page page{200, std::string(task.result().bodyBytes())};
  EXPECT_EQ(page.success(), kThankYouText);
  EXPECT_TRUE(site.table_.coolingDown("192.0.2.7"));
}

TEST_F(OnTestLoop, ASuccessCountsEvenWhenTheVisitorIsGone) {
  Site site({.answer = {.held = true}});
  auto loop = std::make_shared<TestLoop>(false);  // the connection's loop has ended: nothing resumes
  install(loop);
  web::Request request = Site::requestFor({});
  MemoryBody body(kValidBody);
  request.body = &body;

  // Held in an optional so that the test can destroy the suspended handler itself, before its last
  // check.
  std::optional<base::Task<web::Response>> task = site.contact_.contactHandler(request);
  task->handle().resume();
  ASSERT_TRUE(site.api_.waitForRequests(1));
  site.api_.release();
  // The handle is only tested and not resumed. The handler's code after the call therefore never
  // runs, and the cooldown found next must have been recorded as part of the call's own job.
  ASSERT_TRUE(loop->next());  // the call has ended and its job is done
  EXPECT_TRUE(site.table_.coolingDown("192.0.2.7"));
  EXPECT_EQ(site.sent(), 1u);
  task.reset();  // frees the handler, which never resumed
  EXPECT_TRUE(site.log.lines().empty());
}

// Runs `submissions` at once, each on a thread of its own; gives the pages in the same order.
std::vector<Page> submitAtOnce(Site& site, const std::vector<Submission>& submissions) {
  // Sized beforehand, so that each thread writes to an element of its own, without a lock and
  // without the vector moving.
  std::vector<Page> pages(submissions.size());
  std::vector<std::thread> visitors;
  for (std::size_t i = 0; i < submissions.size(); ++i)
    visitors.emplace_back([&, i] { pages[i] = site.submit(submissions[i]); });
  // The threads refer to this function's locals and arguments, so all have to be joined before it
  // returns.
  for (std::thread& visitor : visitors) visitor.join();
  return pages;
}

// Counts the pages that show exactly this text, as an error or as a success.
int countWith(const std::vector<Page>& pages, std::string_view text) {
  return static_cast<int>(std::count_if(pages.begin(), pages.end(), [&](const Page& page) {
    return page.error() == text || page.success() == text;
  }));
}

TEST(ContactForm, SubmissionsAtOnceFromOneClientSendOnlyOne) {
  // The first call is held open, so the others arrive while no success has been recorded yet. They
  // can be turned away only if the client's place is taken before the send and not after it.
  Site site({.answer = {.held = true}});
  // On a thread of its own, because submitAtOnce blocks until the held call is answered.
  std::thread releaser([&site] {
    // Answers once every visitor has had the time to be turned away.
    site.api_.waitForRequests(1);
    // A visitor who is slower than this still gets the cooldown text, from the success by then, so
    // a slow machine doesn't change the counts.
    std::this_thread::sleep_for(300ms);
    site.api_.release();
  });
  std::vector<Page> pages = submitAtOnce(site, std::vector<Submission>(12));
  releaser.join();
  EXPECT_EQ(countWith(pages, kThankYouText), 1);
  EXPECT_EQ(countWith(pages, kCooldownText), 11);
  EXPECT_EQ(site.sent(), 1u);
  EXPECT_TRUE(site.table_.coolingDown("192.0.2.7"));
}

// The place taken for the client during the send has to be given back when it fails, before the
// visitor has the answer; otherwise the immediate second try would meet the cooldown.
TEST(ContactForm, AFailedSendFreesTheClientAtOnce) {
  Site site({.answer = {.status = 500, .body = "down"}});
  EXPECT_EQ(site.submit({}).error(), kSendErrorText);
  EXPECT_FALSE(site.table_.coolingDown("192.0.2.7"));
  site.api_.setAnswer({});
  EXPECT_EQ(site.submit({}).success(), kThankYouText);
}

TEST(ContactForm, AHangingChatServiceAnswersEveryVisitorInBoundedTimeAndSendsNothingLater) {
  // The chat's queue sends one message at a time: the first hangs until its call's limit of a second, and
  // the others wait for a turn that never comes within theirs.
  Site site({.answer = {.silent = true}, .callTimeout = 1s});
  std::vector<Submission> visitors(10);
  for (std::size_t i = 0; i < visitors.size(); ++i)
    visitors[i].remoteAddr = "192.0.2." + std::to_string(i + 1) + ":1";

  // Real time, not the site's clock, as the call limits run in real time.
  auto began = std::chrono::steady_clock::now();
  std::vector<Page> pages = submitAtOnce(site, visitors);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(countWith(pages, kSendErrorText), 10);
  // Ten calls that each took their full second in turn would need about 10 s, so this bound tells
  // a shared wait from a serial one.
  EXPECT_LT(took, 5s);  // a call's limit, a little more, and room for a slow machine
  std::vector<std::string> lines = site.log.lines();
  ASSERT_EQ(lines.size(), 10u);
  // Nine that never got their turn and the one that hung make up the ten lines.
  EXPECT_EQ(site.log.count("the chat's turn did not come within the call's time limit of 1000 ms"), 9);
  EXPECT_EQ(site.log.count("timed out"), 1);

  // The visitors turned away were never sent, not even after they left.
  std::this_thread::sleep_for(1500ms);
  // The single request is the one that hung. A message still queued after its visitor was answered
  // would have raised the count during the sleep.
  EXPECT_EQ(site.sent(), 1u);
  for (const Submission& visitor : visitors)
    EXPECT_FALSE(site.table_.coolingDown(visitor.remoteAddr.substr(0, visitor.remoteAddr.find(':'))));
}

TEST(ContactForm, AStopAnswersAndLogsEveryCallStillRunning) {
  // The call limit of 30 s lies far beyond the 10 s allowed below, so the calls can end in time
  // only through the stop.
  Site site({.answer = {.silent = true}, .callTimeout = 30s});
  std::vector<Submission> visitors(5);
  for (std::size_t i = 0; i < visitors.size(); ++i)
    visitors[i].remoteAddr = "192.0.2." + std::to_string(i + 1) + ":1";
  std::thread stopper([&site] {
    // One message is on its way to the chat, the others wait for their turn.
    site.api_.waitForRequests(1);
    // Waits until all five calls are in the queue, the one on its way included, so that the stop
    // meets every one of them. It gives up after 500 rounds of 10 ms, about 5 s, and stops the
    // notifier anyway.
    for (int i = 0; i < 500 && site.notifier_.queued() < 5; ++i) std::this_thread::sleep_for(10ms);
    site.notifier_.stopBy(std::chrono::steady_clock::now() + 100ms);
  });
  auto began = std::chrono::steady_clock::now();
  std::vector<Page> pages = submitAtOnce(site, visitors);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(countWith(pages, kSendErrorText), 5);
  EXPECT_EQ(site.log.count("Error sending message to Telegram: server stopping"), 5);
  EXPECT_EQ(site.log.lines().size(), 5u);

  // A submission after the stop is answered at once, the same way.
  EXPECT_EQ(site.submit({.remoteAddr = "192.0.2.99:1"}).error(), kSendErrorText);
  // The five from before and this late one. The request count below stays at 1, so neither the
  // waiting messages nor the late one went out.
  EXPECT_EQ(site.log.count("Error sending message to Telegram: server stopping"), 6);
  EXPECT_EQ(site.sent(), 1u);
}

}  // namespace
}  // namespace contact
