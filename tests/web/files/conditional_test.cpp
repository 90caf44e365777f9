/*
 * Checks how evaluatePreconditions decides, from a method, the header fields and a file's
 * validators, whether a request goes on, ends as not modified or fails its precondition, and
 * whether its Range is to be honoured. Two tests run tables of ConditionCase rows: each row fills
 * a fresh Headers, is evaluated and is compared with the outcome it names. A third drives
 * entityTagListMatches directly with single lists. The rows are built around one modification
 * second and one tag, with dates a second to either side, so that date comparisons are tried at
 * their boundary.
 */
#include "web/files/conditional.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Outcome = web::PreconditionResult::Outcome;

// The modification time a row's file has unless the row says otherwise. In hex it is 6553f100, the
// part of ourTag before the dot.
constexpr std::time_t modified = 1700000000;
// HTTP dates carry whole seconds, so one second is the smallest step a client can express. This
// text is the same instant as modified; the next two lie one second to either side, which tells an
// inclusive comparison from a strict one.
const std::string atModified = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string secondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string secondAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
// A strong tag with its quotes, as it stands in a field. Rows put W/ before it for the weak form,
// add text after it or place it among other tags.
const std::string ourTag = "\"6553f100.0-64\"";

// One row of a table. The members after outcome have defaults, so a row may stop there; one that
// changes tag must also spell out honourRange and lastModified, because aggregate initialisation
// goes in order.
struct ConditionCase {
  std::string name;
  std::string method;
  // Pairs in a vector and not a map: the order is kept and a name may occur twice, which the rows
  // with repeated If-Match and If-None-Match lines need.
  std::vector<std::pair<std::string, std::string>> headers;
  Outcome outcome;
  // Rows expect true only where a Range is sent with GET or HEAD and an If-Range, if there is one,
  // matches.
  bool honourRange = false;
  // With nullopt the file's time isn't known, and If-Modified-Since then gives no ground for a
  // 304.
  std::optional<std::time_t> lastModified = modified;
  // An empty string means that the file has no tag of its own; even an If-Match that names ourTag
  // fails then.
  std::string tag = ourTag;
};

// At the boundary, for a file changed at 22:13:20: If-Unmodified-Since 22:13:20 proceeds and
// 22:13:19 fails, while If-Modified-Since 22:13:20 gives NotModified and 22:13:19 proceeds.
TEST(EvaluatePreconditions, FollowsTheOrderOfPrecedence) {
  // The rows pin which field wins. If-Match sets aside If-Unmodified-Since, and If-None-Match sets
  // aside If-Modified-Since, even when the field set aside would decide otherwise. A failed
  // If-Match or If-Unmodified-Since comes before a 304, and a 304 before the Range. A matching
  // If-None-Match means NotModified for GET and HEAD but PreconditionFailed for POST. A date that
  // can't be parsed counts as no condition, except in If-Range, where it drops the range.
  const std::vector<ConditionCase> cases = {
      {"none", "GET", {}, Outcome::Proceed},
      {"only fields that merely look like conditions",
       "GET",
       {{"Host", "x"}, {"Iffy", "*"}, {"If", "*"}, {"Ranges", "bytes=0-1"}, {"Rang", "bytes=0-1"}},
       Outcome::Proceed},
      {"names in any case, among others",
       "GET",
       {{"Host", "x"}, {"if-NONE-match", "*"}},
       Outcome::NotModified},
      {"a range in lower case, among others",
       "GET",
       {{"Host", "x"}, {"range", "bytes=0-1"}},
       Outcome::Proceed,
       true},
      {"if-match star", "GET", {{"If-Match", "*"}}, Outcome::Proceed},
      {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, Outcome::PreconditionFailed},
      {"if-match list with star", "GET", {{"If-Match", "\"a\", *"}}, Outcome::Proceed},
      {"if-match empty is ignored", "GET", {{"If-Match", ""}}, Outcome::Proceed},
      {"unmodified since same second", "GET", {{"If-Unmodified-Since", atModified}}, Outcome::Proceed},
      {"unmodified since later", "GET", {{"If-Unmodified-Since", secondAfter}}, Outcome::Proceed},
      {"unmodified since earlier",
       "GET",
       {{"If-Unmodified-Since", secondBefore}},
       Outcome::PreconditionFailed},
      {"unmodified since bad date", "GET", {{"If-Unmodified-Since", "yesterday"}}, Outcome::Proceed},
      {"if-match overrides unmodified since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", secondBefore}},
       Outcome::Proceed},
      {"412 before 304", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, Outcome::PreconditionFailed},
      {"unmodified since before modified since",
       "GET",
       {{"If-Unmodified-Since", secondBefore}, {"If-Modified-Since", atModified}},
       Outcome::PreconditionFailed},
      {"none-match star get", "GET", {{"If-None-Match", "*"}}, Outcome::NotModified},
      {"none-match star head", "HEAD", {{"If-None-Match", "*"}}, Outcome::NotModified},
      {"none-match star post", "POST", {{"If-None-Match", "*"}}, Outcome::PreconditionFailed},
      {"none-match tag", "GET", {{"If-None-Match", "\"x\""}}, Outcome::Proceed},
      {"modified since same second", "GET", {{"If-Modified-Since", atModified}}, Outcome::NotModified},
      {"modified since later", "HEAD", {{"If-Modified-Since", secondAfter}}, Outcome::NotModified},
      {"modified since earlier", "GET", {{"If-Modified-Since", secondBefore}}, Outcome::Proceed},
      {"modified since bad date", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023"}}, Outcome::Proceed},
      {"modified since ignored for post", "POST", {{"If-Modified-Since", atModified}}, Outcome::Proceed},
      {"modified since ignored for lower-case get",
       "get",
       {{"If-Modified-Since", atModified}},
       Outcome::Proceed},
      {"none-match overrides modified since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", atModified}},
       Outcome::Proceed},
      {"modified since without a known time",
       "GET",
       {{"If-Modified-Since", atModified}},
       Outcome::Proceed,
       false,
       std::nullopt},
      {"304 before range",
       "GET",
       {{"If-Modified-Since", atModified}, {"Range", "bytes=0-1"}},
       Outcome::NotModified},
      {"range", "GET", {{"Range", "bytes=0-1"}}, Outcome::Proceed, true},
      {"range on head", "HEAD", {{"Range", "bytes=0-1"}}, Outcome::Proceed, true},
      {"range ignored for post", "POST", {{"Range", "bytes=0-1"}}, Outcome::Proceed, false},
      {"if-range same date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", atModified}},
       Outcome::Proceed,
       true},
      {"if-range other date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", secondAfter}},
       Outcome::Proceed,
       false},
      {"if-range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, Outcome::Proceed, false},
      {"if-range weak tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"abc\""}},
       Outcome::Proceed,
       false},
      {"if-range bad date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, Outcome::Proceed, false},
      {"if-range without range", "GET", {{"If-Range", atModified}}, Outcome::Proceed, false},
      // Entity tags.
      {"if-match our tag", "GET", {{"If-Match", ourTag}}, Outcome::Proceed},
      {"if-match our tag in a list", "PUT", {{"If-Match", "\"a\", " + ourTag}}, Outcome::Proceed},
      {"if-match compares strongly", "GET", {{"If-Match", "W/" + ourTag}}, Outcome::PreconditionFailed},
      {"if-match tag overrides unmodified since",
       "GET",
       {{"If-Match", ourTag}, {"If-Unmodified-Since", secondBefore}},
       Outcome::Proceed},
      {"if-match without a tag of our own",
       "GET",
       {{"If-Match", ourTag}},
       Outcome::PreconditionFailed,
       false,
       modified,
       ""},
      {"none-match our tag", "GET", {{"If-None-Match", ourTag}}, Outcome::NotModified},
      {"none-match our tag on post", "POST", {{"If-None-Match", ourTag}}, Outcome::PreconditionFailed},
      {"none-match compares weakly", "HEAD", {{"If-None-Match", "W/" + ourTag}}, Outcome::NotModified},
      {"none-match tag with a comma in it",
       "GET",
       {{"If-None-Match", "\"a,b\" ,, " + ourTag}},
       Outcome::NotModified},
      {"none-match other tags", "GET", {{"If-None-Match", "\"a\", W/\"b\""}}, Outcome::Proceed},
      {"none-match malformed", "GET", {{"If-None-Match", "6553f100.0-64"}}, Outcome::Proceed},
      {"none-match unterminated", "GET", {{"If-None-Match", "\"6553f100.0-64"}}, Outcome::Proceed},
      {"none-match our tag beats a modified since that would proceed",
       "GET",
       {{"If-None-Match", ourTag}, {"If-Modified-Since", secondBefore}},
       Outcome::NotModified},
      {"none-match our other encoding",
       "GET",
       {{"If-None-Match", "\"6553f100.0-64-gzip\""}},
       Outcome::Proceed},
      {"if-range our tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", ourTag}}, Outcome::Proceed, true},
      {"if-range our tag marked weak",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/" + ourTag}},
       Outcome::Proceed,
       false},
      {"if-range our tag with more after it",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", ourTag + "x"}},
       Outcome::Proceed,
       false},
  };
  for (const auto& c : cases) {
    web::Headers headers;
    // Fields go in one by one, in the row's order and spelling, so that finding a name in any case
    // is left to the code under test.
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    web::PreconditionResult result =
        web::evaluatePreconditions(c.method, headers, web::Validators{c.tag, c.lastModified});
    // The row's name is printed with a failure, since the line reported is the same for each row.
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.honourRange, c.honourRange) << c.name;
  }
}

// Each line of If-Match and If-None-Match counts: the lines of each are one list.
TEST(EvaluatePreconditions, ReadsEveryLineOfATagList) {
  // A match on a later line counts as much as one on the first, and an empty first line doesn't
  // end the search. Lines with only blanks and commas leave If-None-Match without effect, so
  // If-Modified-Since decides, and equal times give NotModified. A tag already found still matches
  // when a malformed line follows.
  const std::vector<ConditionCase> cases = {
      {"none-match: the tag on a second line",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-None-Match", ourTag}},
       Outcome::NotModified},
      {"none-match: the tag on the first line",
       "GET",
       {{"If-None-Match", ourTag}, {"If-None-Match", "\"a\""}},
       Outcome::NotModified},
      {"none-match: an empty first line",
       "GET",
       {{"If-None-Match", ""}, {"If-None-Match", ourTag}},
       Outcome::NotModified},
      {"none-match: a star on a second line",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}},
       Outcome::NotModified},
      {"none-match: no line names it",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-None-Match", "\"b\", \"c\""}},
       Outcome::Proceed},
      {"none-match: lines with nothing in them are no condition",
       "GET",
       {{"If-None-Match", ""}, {"If-None-Match", " , "}, {"If-Modified-Since", atModified}},
       Outcome::NotModified},
      {"match: the tag on a second line",
       "PUT",
       {{"If-Match", "\"a\""}, {"If-Match", ourTag}},
       Outcome::Proceed},
      {"match: no line names it",
       "PUT",
       {{"If-Match", "\"a\""}, {"If-Match", "\"b\""}},
       Outcome::PreconditionFailed},
      {"match: the tag, then a malformed line",
       "PUT",
       {{"If-Match", ourTag}, {"If-Match", "junk"}},
       Outcome::Proceed},
      {"match: a tag holding a comma, on a second line",
       "PUT",
       {{"If-Match", "\"a\""}, {"If-Match", "\"x,y\""}},
       Outcome::Proceed,
       false,
       modified,
       "\"x,y\""},
  };
  for (const auto& c : cases) {
    web::Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    web::PreconditionResult result =
        web::evaluatePreconditions(c.method, headers, web::Validators{c.tag, c.lastModified});
    // Just the outcome is compared here, as no row of this table sends a Range.
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
  }
}

// Each list is held against the strong tag "x". The strong comparison turns down W/"x", the weak
// one accepts it, and a star matches under both.
TEST(EntityTagList, MatchesByTheComparisonAsked) {
  using enum web::TagComparison;
  struct Case {
    std::string list;
    web::TagComparison comparison;
    bool matches;
  };
  // A list counts only as far as it is well formed: in "y" "x" the comma is missing, so the second
  // tag is not reached. Empty elements, as in ",,", match nothing. The weak mark must be an
  // upper-case W/. A star has to be an element of its own, so "y", * matches and *x doesn't.
  const std::vector<Case> cases = {
      {"*", strong, true},         {" * ", weak, true},          {"\"x\"", strong, true},
      {"W/\"x\"", strong, false},  {"W/\"x\"", weak, true},      {"\"y\", \"x\"", strong, true},
      {"\"y\",\"x\"", weak, true}, {"\"y\" \"x\"", weak, false}, {"\"y\", x", weak, false},
      {"w/\"x\"", weak, false},    {"\"x", weak, false},         {"\"y\"\"x\"", weak, false},
      {"", weak, false},           {",,", weak, false},          {"\"y\", *", weak, true},
      {"*x", weak, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::entityTagListMatches(c.list, "\"x\"", c.comparison), c.matches) << c.list;
}

}  // namespace
