// When to renew and to try again, and the state file that carries it across restarts.

#include <gtest/gtest.h>

#include "acme/limits.hpp"
#include "acme/renewal_state.hpp"
#include "acme/renewal_timing.hpp"

namespace acme {
namespace {

using namespace std::chrono_literals;

// After n failures the wait is 2^(n-1) minutes: 6 gives 32 and 11 gives 1024. The twelfth would
// give 2048, more than the 1440 minutes of a day, so the cap takes over. The case of 1000 checks
// that a long run of failures doesn't overflow the doubling.
TEST(Backoff, DoublesFromAMinuteToADay) {
  struct Case {
    int failures;
    std::chrono::seconds wait;
  };
  for (const Case& c : {Case{1, 1min}, Case{2, 2min}, Case{3, 4min}, Case{6, 32min}, Case{11, 1024min},
                        Case{12, 24h}, Case{13, 24h}, Case{1000, 24h}})
    EXPECT_EQ(backoffAfter(c.failures), c.wait) << c.failures;
}

TEST(RenewalTiming, ByLifetimeAThirdBeforeTheEndAndAtMostTheJitterEarlier) {
  CertificateInfo certificate;
  certificate.notBefore =
      SystemTime(std::chrono::sys_days(std::chrono::year(2027) / 1 / 1).time_since_epoch());
  // A third of 90 days is 30, so renewal falls on day 60. The second argument scales a jitter of
  // up to a thirtieth of the lifetime, 3 days here, which moves it no earlier than day 57.
  certificate.notAfter = certificate.notBefore + 90 * 24h;
  EXPECT_EQ(renewalByLifetime(certificate, 0.0), certificate.notBefore + 60 * 24h);
  SystemTime earliest = renewalByLifetime(certificate, 0.999999);
  EXPECT_LT(earliest, certificate.notBefore + 60 * 24h);
  EXPECT_GE(earliest, certificate.notBefore + 57 * 24h);  // 90 days / 30

  RenewalWindow window{certificate.notBefore, certificate.notBefore + 48h};
  EXPECT_EQ(pointInWindow(window, 0.0), window.start);
  EXPECT_EQ(pointInWindow(window, 0.5), window.start + 24h);
  // Only an upper bound: the largest fraction must not land past the window's end.
  EXPECT_LE(pointInWindow(window, 1.0), window.end);
}

TEST(RenewalState, SurvivesItsOwnFile) {
  RenewalState state;
  state.orderUrl = "https://ca.example/order/7";
  state.challenge = "tls-alpn-01";
  state.failures = 3;
  state.nextAttempt =
      SystemTime(std::chrono::sys_days(std::chrono::year(2027) / 1 / 2).time_since_epoch()) + 3h;
  state.lastAttempt = *state.nextAttempt - 4min;
  // The quotes must be escaped when written and restored when read, or the file would no longer
  // parse.
  state.lastError = "the CA said \"no\"";
  auto again = parseRenewalState(renderRenewalState(state));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->orderUrl, state.orderUrl);
  EXPECT_EQ(again->challenge, state.challenge);
  EXPECT_EQ(again->failures, 3);
  EXPECT_EQ(again->nextAttempt, state.nextAttempt);
  EXPECT_EQ(again->lastAttempt, state.lastAttempt);
  EXPECT_EQ(again->lastError, state.lastError);
  EXPECT_EQ(formatRfc3339(*state.nextAttempt), "2027-01-02T03:00:00Z");

  // A state with nothing set must also read back, with the absent date still absent and not turned
  // into some default time.
  auto empty = parseRenewalState(renderRenewalState(RenewalState{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->orderUrl, "");
  EXPECT_FALSE(empty->nextAttempt);
}

// Each text has one defect, and the exact message is compared, so rewording a reason in the parser
// breaks this test.
TEST(RenewalState, ATextThatIsNotOneIsRefusedWithTheReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  for (const Case& c :
       {Case{"", "not a JSON object"},
        Case{"{\"order\":\"https://ca.example/o\",\"fail", "not a JSON object"},  // a partial write
        Case{R"({"failures":-1})", "\"failures\" is not a count"},
        Case{R"({"failures":"3"})", "\"failures\" is not a count"},
        Case{R"({"nextAttempt":"tomorrow"})", "\"nextAttempt\" is not a date"},
        Case{R"({"order":"file:///etc/passwd"})", "\"order\" is not a usable URL"},
        Case{R"({"order":5})", "\"order\" is not a string"}}) {
    auto state = parseRenewalState(c.text);
    ASSERT_FALSE(state) << c.text;
    EXPECT_EQ(state.error(), c.reason) << c.text;
  }
  // The count is beyond a 32-bit int, whose maximum is 2147483647. It is accepted, not refused,
  // and must still lead to the longest wait instead of wrapping to a small or negative count.
  auto huge = parseRenewalState(R"({"failures":99999999999})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(backoffAfter(huge->failures), kLongestBackoff);
}

}  // namespace
}  // namespace acme
