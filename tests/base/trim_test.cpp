// White space trimmed from a text: ASCII and Unicode, at both ends only.
#include "base/trim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpaceFromBothEndsOnly) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"  Jan  ", "Jan"},
      {"\t\n\v\f\r Jan \r\n", "Jan"},
      {"   ", ""},
      {"\xC2\xA0\xC2\xA0", ""},            // only no-break spaces
      {"\xC2\x85Jan\xE3\x80\x80", "Jan"},  // U+0085, U+3000
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "a",
       "a"},                                                       // U+1680, U+2000, U+200A
      {"a\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "a"},  // U+2028, U+2029, U+202F, U+205F
      {"Jan \xC2\xA0 de Vries", "Jan \xC2\xA0 de Vries"},          // the middle stays
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // U+200B zero width space is not white space
      {"\xA0"
       "a\xC2",
       "\xA0"
       "a\xC2"},                  // broken UTF-8 is not white space
      {" \xE2\x80", "\xE2\x80"},  // a cut-off U+2000 is kept
  };
  for (const TextCase& c : cases) EXPECT_EQ(base::trimSpace(c.input), c.expected) << "input: " << c.input;
}

}  // namespace
