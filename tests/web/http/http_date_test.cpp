/*
 * Checks conversion between time_t and HTTP dates in both directions. Formatting gives one fixed
 * form in GMT, while parsing takes three forms and answers with an empty optional for anything
 * else. The tables compare exact texts and seconds, and the last test feeds the formatter's output
 * back to the parser.
 */
#include "web/http/http_date.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::time_t example = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct FormatCase {
  std::time_t time;
  std::string text;
};

// Times before 1970 are valid too: -1 is the last second of 1969. The year 2000 has a 29 February
// because it is divisible by 400.
TEST(FormatHttpDate, WritesImfFixdate) {
  const std::vector<FormatCase> cases = {
      {example, "Sun, 06 Nov 1994 08:49:37 GMT"},    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},         {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"}, {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::formatHttpDate(c.time), c.text) << c.time;
}

struct ParseCase {
  std::string text;
  std::optional<std::time_t> time;
};

// Blanks around a date are ignored, but inside it spacing, letter case and digit counts are
// strict. Two-digit years from 69 up fall in the 1900s and lower ones in the 2000s: 69 gives
// -31536000, 365 days before 1970, while 68 gives 2068. Days are checked against the month and
// year, so 29 February 2100 fails: 2100 is divisible by 100 but not by 400.
TEST(ParseHttpDate, AcceptsTheThreeFormsAndNothingElse) {
  const std::vector<ParseCase> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", example},
      {"Sunday, 06-Nov-94 08:49:37 GMT", example},
      {"Sun Nov  6 08:49:37 1994", example},
      {"Sun Nov 06 08:49:37 1994", example},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", example},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      // The two-digit year window of the RFC 850 form.
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      // Malformed.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"784111777", std::nullopt},
      // Out of range.
      {"Tue, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web::parseHttpDate(c.text), c.time) << '"' << c.text << '"';
}

TEST(ParseHttpDate, ReadsBackWhatFormatWrites) {
  // The last value is the final second of the year 9999, the latest that a four-digit year can
  // hold. It needs a time_t wider than 32 bits.
  for (std::time_t t : {std::time_t{0}, example, std::time_t{1700000000}, std::time_t{253402300799}})
    EXPECT_EQ(web::parseHttpDate(web::formatHttpDate(t)), t) << t;
}

}  // namespace
