// The contact page against a notifier that is not a chat at all: what the form hands over, and what each
// outcome the notifier reports does to the answer and the cooldown. Nothing here knows Telegram.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contact/contact.hpp"
#include "contact/submission_table.hpp"
#include "fake_notifier.hpp"
#include "support/log_capture.hpp"
#include "support/memory_body.hpp"
#include "support/run_task.hpp"
#include "tmpl/template_set.hpp"
#include "web/client/trusted_proxies.hpp"

namespace contact {
namespace {

using contacttest::FakeNotifier;
using namespace std::chrono_literals;

constexpr const char* kFixture =
    R"(<p id="error">{{.ErrorMessage}}</p><p id="success">{{.SuccessMessage}}</p>)"
    R"(<p id="name">{{.FormData.Name}}</p>)";

std::string between(const std::string& text, const std::string& open) {
  std::size_t start = text.find(open);
  if (start == std::string::npos) return "<missing " + open + ">";
  start += open.size();
  return text.substr(start, text.find("</p>", start) - start);
}

struct Answer {
  std::string error;
  std::string success;
  std::string name;
};

class NotifiedSite {
 public:
  explicit NotifiedSite(SendResult outcome = {})
      : notifier(std::move(outcome)),
        pages_(Config{}, tmpl::parseSources({{"contact.html", kFixture}}).value()),
        contact_(pages_, {"contact", "/contact", "contact.html", "Contact", "Contact"},
                 ContactSettings{web::TrustedProxies()}, table, notifier) {}

  std::future<web::Response> start(std::string body) {
    auto request = std::make_unique<web::Request>();
    request->method = "POST";
    request->path = request->rawPath = request->target = "/contact";
    request->remoteAddr = "192.0.2.7:5000";
    request->headers.add("Content-Type", "application/x-www-form-urlencoded");
    bodies_.push_back(std::make_unique<testsupport::MemoryBody>(std::move(body)));
    request->body = bodies_.back().get();
    requests_.push_back(std::move(request));
    return testsupport::start(contact_.contactHandler(*requests_.back()));
  }

  static Answer read(std::future<web::Response> answer) {
    web::Response response = answer.get();
    std::string page(response.bodyBytes());
    return {between(page, "<p id=\"error\">"), between(page, "<p id=\"success\">"),
            between(page, "<p id=\"name\">")};
  }

  Answer submit(std::string body) { return read(start(std::move(body))); }

  testsupport::LogCapture log;
  FakeNotifier notifier;
  SubmissionTable table;

 private:
  pages::Pages pages_;
  Contact contact_;
  std::vector<std::unique_ptr<testsupport::MemoryBody>> bodies_;
  std::vector<std::unique_ptr<web::Request>> requests_;
};

const std::string kValid =
    "name=+Jan+&email=jan%40example.nl&phone=06&computer=HP&service=Advies&message=Hallo";

TEST(ContactWithAnyNotifier, TheNotifiersOutcomeDecidesTheAnswerAndTheCooldown) {
  struct Case {
    std::string name;
    SendResult outcome;
    Answer answer;
    bool coolingDown;
  };
  const std::vector<Case> cases = {
      {"sent", {}, {"", std::string(kThankYouText), ""}, true},
      {"not sent",
       std::unexpected(std::string("mail server said no")),
       {std::string(kSendErrorText), "", "Jan"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifiedSite site(c.outcome);
    Answer answer = site.submit(kValid);
    EXPECT_EQ(answer.error, c.answer.error);
    EXPECT_EQ(answer.success, c.answer.success);
    EXPECT_EQ(answer.name, c.answer.name);
    EXPECT_EQ(site.table.coolingDown("192.0.2.7"), c.coolingDown);
    // The form handed over is the one the visitor filled in, trimmed.
    ASSERT_EQ(site.notifier.forms().size(), 1u);
    EXPECT_EQ(site.notifier.forms()[0],
              (ContactForm{"Jan", "jan@example.nl", "06", "HP", "Advies", "Hallo"}));
    // Logging a failure is the notifier's business, in its own words.
    EXPECT_TRUE(site.log.lines().empty());
  }
}

TEST(ContactWithAnyNotifier, NothingIsHandedOverForASubmissionThatIsRefusedFirst) {
  for (const std::string body : {"name=Jan&email=a%40b.nl", "name=Jan&email=a%40b.nl&message=Hi&website=x"}) {
    SCOPED_TRACE(body);
    NotifiedSite site;
    site.submit(body);
    EXPECT_TRUE(site.notifier.forms().empty());
  }
}

// A notifier answers later, from its own thread: until then the client's next submission gets the cooldown
// text, and the first visitor's answer waits for the outcome.
TEST(ContactWithAnyNotifier, ALaterAnswerFromAnotherThreadFinishesTheSubmission) {
  NotifiedSite site;
  site.notifier.hold();
  std::future<web::Response> first = site.start(kValid);
  ASSERT_TRUE(site.notifier.waitForSends(1));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(site.submit(kValid).error, kCooldownText);

  site.notifier.release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(NotifiedSite::read(std::move(first)).success, kThankYouText);
  EXPECT_TRUE(site.table.coolingDown("192.0.2.7"));
  EXPECT_EQ(site.notifier.forms().size(), 1u);
}

// At a stop the notifier ends what it holds with an error: the visitor gets the send-error page, and the
// client may send again.
TEST(ContactWithAnyNotifier, ASendEndedByTheStopFreesTheClient) {
  NotifiedSite site;
  site.notifier.hold();
  std::future<web::Response> held = site.start(kValid);
  ASSERT_TRUE(site.notifier.waitForSends(1));
  site.notifier.stopBy(std::chrono::steady_clock::now());
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(NotifiedSite::read(std::move(held)).error, kSendErrorText);
  EXPECT_FALSE(site.table.coolingDown("192.0.2.7"));
}

}  // namespace
}  // namespace contact
