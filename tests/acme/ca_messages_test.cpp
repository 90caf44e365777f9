// The CA's answers as the client reads them: Retry-After, problem documents, the directory, orders,
// authorizations and renewal information, well-formed and not.

#include "acme/ca_messages.hpp"

#include <gtest/gtest.h>

#include "acme/limits.hpp"

namespace acme {
namespace {

using namespace std::chrono_literals;

// Reads the fields as UTC: the date becomes days since 1970 and the time of day is added to it.
// Nothing checks the date, so callers pass ones that exist.
SystemTime at(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  return sys_days(year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}) +
         hours(hour) + minutes(minute) + seconds(second);
}

TEST(RetryAfter, ReadsSecondsAndHttpDatesAndNothingElse) {
  // The fixed time the date forms are measured from: 12:01:30 less 12:00:00 gives the 90 seconds
  // expected below.
  SystemTime now = at(2027, 1, 2, 12, 0, 0);
  struct Case {
    std::string_view value;
    // Empty means the header value is refused, which differs from 0s, an accepted value that asks
    // for no wait.
    std::optional<std::chrono::seconds> wait;
  };
  // A number too large for 64 bits is held to kLongestRetryAfter, not refused, while a sign, a
  // fraction or trailing letters make the whole value unusable. Spaces around the number are
  // allowed.
  for (const Case& c : {
           Case{"120", 120s},
           Case{" 0 ", 0s},
           Case{"Sat, 02 Jan 2027 12:01:30 GMT", 90s},
           Case{"Fri, 01 Jan 2027 12:00:00 GMT", 0s},  // in the past: at once
           Case{"99999999999999999999", std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter)},
           Case{"-5", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"12abc", std::nullopt},
           Case{"", std::nullopt},
           Case{"Saturday, 02-Jan-27 12:01:30 GMT", std::nullopt},  // only IMF-fixdate
           Case{"Sat, 32 Jan 2027 12:01:30 GMT", std::nullopt},
           Case{"Sat, 02 Foo 2027 12:01:30 GMT", std::nullopt},
       })
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << c.value;
}

// An offset is subtracted to get UTC: 05:04:05+02:00 is 03:04:05Z, and 23:04:05-04:00 is 27:04:05,
// so 03:04:05 on the next day. The four accepted texts therefore name one instant.
TEST(Rfc3339, ReadsUtcOffsetsAndFractionsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    // Empty when the text must be refused.
    std::optional<SystemTime> when;
  };
  // The fraction is dropped, so .123456 still equals the whole second, and a small t and z are
  // accepted. A day that isn't in the month, hour 24, a missing offset, a point without digits and
  // a space in place of the T are refused.
  for (const Case& c : {
           Case{"2027-01-02T03:04:05Z", at(2027, 1, 2, 3, 4, 5)},
           Case{"2027-01-02t03:04:05.123456z", at(2027, 1, 2, 3, 4, 5)},
           Case{"2027-01-02T05:04:05+02:00", at(2027, 1, 2, 3, 4, 5)},
           Case{"2027-01-01T23:04:05-04:00", at(2027, 1, 2, 3, 4, 5)},
           Case{"2027-02-30T00:00:00Z", std::nullopt},
           Case{"4054-02-01T00:00:00Z", std::nullopt},  // past what the clock can count
           Case{"1969-12-31T23:59:59Z", std::nullopt},
           Case{"2027-01-02T24:00:00Z", std::nullopt},
           Case{"2027-01-02T03:04:05", std::nullopt},
           Case{"2027-01-02T03:04:05.Z", std::nullopt},
           Case{"2027-01-02 03:04:05Z", std::nullopt},
           Case{"", std::nullopt},
       })
    EXPECT_EQ(parseRfc3339(c.text), c.when) << c.text;
}

TEST(Problem, ItsTypeAndDetailAndSubproblemsMakeOneLogLine) {
  // In this raw string \n is two characters, a JSON escape that the parser turns into a line
  // break. The subproblems hold a complete entry, a number and an object with no type or
  // identifier, to show what is kept of each.
  auto problem = parseProblem(R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no\nway",
    "subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids","identifier":{"type":"dns","value":"shop.example"}},
                   42, {"detail":"odd"}]})");
  ASSERT_TRUE(problem);
  EXPECT_TRUE(isAcmeError(*problem, "rejectedIdentifier"));
  // The name must match in full; a leading part of it isn't enough.
  EXPECT_FALSE(isAcmeError(*problem, "rejected"));
  // The line break has become a space, so the text stays on one log line. The 42 is passed over,
  // but the entry with just a detail is kept: its identifier and type are empty, which leaves the
  // bare colons before "odd".
  EXPECT_EQ(describe(*problem), "rejectedIdentifier: no way; shop.example: caa: CAA forbids; : : odd");

  // A problem needs a type that is a string. Empty text, other JSON, JSON cut short and a proxy's
  // HTML page all give none.
  for (std::string_view notOne : {"", "null", "[]", R"({"detail":"no type"})", R"({"type":7})",
                                  "{\"type\":\"x\"", "<html>Bad Gateway</html>"})
    EXPECT_FALSE(parseProblem(notOne)) << notOne;
  auto other = parseProblem(R"({"type":"about:blank"})");
  ASSERT_TRUE(other);
  // This type lacks the ACME prefix, so it matches no ACME error name, and describe() shows it
  // whole because there is nothing to strip.
  EXPECT_FALSE(isAcmeError(*other, "badNonce"));
  EXPECT_EQ(describe(*other), "about:blank");
}

TEST(Problem, ADetailTooLongForALogLineIsCut) {
  // The detail comes from the other side and can have any length; here it is 10000 characters.
  auto problem = parseProblem(R"({"type":"urn:ietf:params:acme:error:malformed","detail":")" +
                              std::string(10000, 'x') + R"("})");
  ASSERT_TRUE(problem);
  // Parsing accepts the long detail, and the limit shows in describe(): the line, type included,
  // stays under 1000 characters.
  EXPECT_LT(describe(*problem).size(), 1000u);
}

TEST(Directory, NeedsItsThreeHttpsUrlsAndTakesRenewalInfoWhenOffered) {
  // The unknown "meta" member must not stop the directory from being read.
  auto directory =
      parseDirectory(R"({"newNonce":"https://ca.example/nonce","newAccount":"https://ca.example/acct",
    "newOrder":"https://ca.example/order","renewalInfo":"https://ca.example/ari","meta":{"x":1}})");
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_EQ(directory->newOrder, "https://ca.example/order");
  EXPECT_EQ(directory->renewalInfo, "https://ca.example/ari");

  // In turn: newOrder missing, plain http, a space inside a URL, a number for a URL, a renewalInfo
  // that isn't https, an array and empty text. Although renewalInfo may be absent, a bad one
  // refuses the whole directory.
  for (
      std::string_view bad : {
          R"({"newNonce":"https://ca.example/n","newAccount":"https://ca.example/a"})",
          R"({"newNonce":"http://ca.example/n","newAccount":"https://ca.example/a","newOrder":"https://ca.example/o"})",
          R"({"newNonce":"https://ca.example/ n","newAccount":"https://ca.example/a","newOrder":"https://ca.example/o"})",
          R"({"newNonce":7,"newAccount":"https://ca.example/a","newOrder":"https://ca.example/o"})",
          R"({"newNonce":"https://ca.example/n","newAccount":"https://ca.example/a","newOrder":"https://ca.example/o","renewalInfo":"ftp://x"})",
          "[1,2]",
          "",
      })
    EXPECT_FALSE(parseDirectory(bad)) << bad;
}

TEST(Order, ReadsItsStatusAuthorizationsAndUrlsWithinBounds) {
  // A valid order has to name its certificate; the same status without one is among the refused
  // texts below.
  auto order = parseOrder(R"({"status":"valid","authorizations":["https://ca.example/authz/1"],
    "finalize":"https://ca.example/fin","certificate":"https://ca.example/cert/1"})");
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->status, "valid");
  EXPECT_EQ(order->authorizations.size(), 1u);
  EXPECT_EQ(order->certificate, "https://ca.example/cert/1");

  // An empty authorization list is no error in itself, and an invalid order still parses, so that
  // the caller can read the reason from its error member.
  auto invalid = parseOrder(R"({"status":"invalid","authorizations":[],"finalize":"https://ca.example/fin",
    "error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"}})");
  ASSERT_TRUE(invalid);
  // The error is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(invalid->error);
  EXPECT_TRUE(isAcmeError(*invalid->error, "unauthorized"));

  // Builds an order with one authorization too many: i runs from 0 up to and including
  // kMaxAuthorizations. The comma goes before each entry but the first, which keeps the JSON
  // well-formed, so the count is what gets it refused.
  std::string many = R"({"status":"pending","finalize":"https://ca.example/fin","authorizations":[)";
  for (std::size_t i = 0; i <= kMaxAuthorizations; ++i)
    many += std::string(i ? "," : "") + "\"https://ca.example/a\"";
  many += "]}";
  for (
      const std::string& bad : {
          many,
          std::string(
              R"({"status":"valid","authorizations":[],"finalize":"https://ca.example/fin"})"),  // no
                                                                                                 // certificate
          std::string(R"({"authorizations":[],"finalize":"https://ca.example/fin"})"),
          std::string(R"({"status":"pending","authorizations":[1],"finalize":"https://ca.example/fin"})"),
          std::string(
              R"({"status":"pending","authorizations":"https://ca.example/a","finalize":"https://ca.example/fin"})"),
          std::string(R"({"status":"pending","authorizations":[]})"),
      })
    EXPECT_FALSE(parseOrder(bad)) << bad;
}

TEST(Authorization, ReadsItsChallengesAndRefusesTokensThatCantGoIntoAPath) {
  // Both challenges are kept, whatever their type or status, and in the order given, which the
  // indexes below rely on.
  auto authorization =
      parseAuthorization(R"({"status":"pending","identifier":{"type":"dns","value":"shop.example"},
    "challenges":[{"type":"http-01","url":"https://ca.example/c/1","token":"abc-_09","status":"pending"},
                  {"type":"tls-alpn-01","url":"https://ca.example/c/2","token":"xyz","status":"invalid",
                   "error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})");
  ASSERT_TRUE(authorization) << authorization.error();
  EXPECT_EQ(authorization->identifier, "shop.example");
  ASSERT_EQ(authorization->challenges.size(), 2u);
  // The dash and the underscore belong to the base64url alphabet, so a token may hold them.
  EXPECT_EQ(authorization->challenges[0].token, "abc-_09");
  ASSERT_TRUE(authorization->challenges[1].error);
  EXPECT_TRUE(isAcmeError(*authorization->challenges[1].error, "connection"));

  // Puts the token into the JSON unescaped, so a token given here must not hold a quote or a
  // backslash.
  auto withToken = [](std::string token) {
    return R"({"status":"pending","challenges":[{"type":"http-01","url":"https://ca.example/c","token":")" +
           token + R"("}]})";
  };
  // The tokens hold a path, a space, a percent escape, or one character more than kMaxTokenLength.
  // The last three texts lack the challenge's url, the challenge list and the status.
  for (const std::string& bad :
       {withToken("../../etc/passwd"), withToken("a b"), withToken("a%2f"),
        withToken(std::string(kMaxTokenLength + 1, 'a')),
        std::string(R"({"status":"pending","challenges":[{"type":"http-01","token":"a"}]})"),
        std::string(R"({"status":"pending"})"), std::string(R"({"challenges":[]})")})
    EXPECT_FALSE(parseAuthorization(bad)) << bad;
}

TEST(RenewalInfo, ReadsTheSuggestedWindow) {
  // The explanationURL is extra here and must not get in the way.
  auto window = parseRenewalInfo(
      R"({"suggestedWindow":{"start":"2027-02-01T00:00:00Z","end":"2027-02-03T00:00:00Z"},"explanationURL":"https://x"})");
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(window->start, at(2027, 2, 1, 0, 0, 0));
  EXPECT_EQ(window->end, at(2027, 2, 3, 0, 0, 0));
  // Refused are a window that ends before it starts, a start that is no timestamp, a window that
  // is a string, and a missing window.
  for (std::string_view bad :
       {R"({"suggestedWindow":{"start":"2027-02-03T00:00:00Z","end":"2027-02-01T00:00:00Z"}})",
        R"({"suggestedWindow":{"start":"soon","end":"2027-02-01T00:00:00Z"}})",
        R"({"suggestedWindow":"2027-02-01"})", R"({})"})
    EXPECT_FALSE(parseRenewalInfo(bad)) << bad;
}

}  // namespace
}  // namespace acme
