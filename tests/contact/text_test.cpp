// White-space trimming, Markdown escaping and UTF-8 cleaning of visitor text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contact/markdown.hpp"
#include "base/trim.hpp"
#include "base/utf8.hpp"

namespace contact {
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

TEST(EscapeMarkdown, EscapesTheEighteenCharactersAndNothingElse) {
  const std::vector<TextCase> cases = {
      {"", "N/A"},
      {"Jan", "Jan"},
      {"jan_de.vries", "jan\\_de\\.vries"},
      {"*_`[]()~>#+-=|{}.!", "\\*\\_\\`\\[\\]\\(\\)\\~\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!"},
      {"a\\b", "a\\b"},  // the backslash itself is not escaped
      {"<b>&\"'/:;?@$%^,", "<b\\>&\"'/:;?@$%^,"},
      {"café – ë", "café – ë"},  // multi-byte characters are never touched
      {" ", " "},                // only an empty text is "not given"
      {"regel 1\nregel 2", "regel 1\nregel 2"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(escapeMarkdown(c.input), c.expected) << "input: " << c.input;
}

TEST(CleanUtf8, ReplacesEachByteOutsideAWellFormedSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<TextCase> cases = {
      {"", ""},
      {"plain", "plain"},
      {"é€😀", "é€😀"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the highest code point
      {"\xEF\xBF\xBD", fffd},                    // a real U+FFFD stays one
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd + fffd},  // cut-off three-byte sequence at the end: one per byte
      {"\xE2\x82"
       "A",
       fffd + fffd + "A"},                   // cut off in the middle
      {"\xF0\x9F\x98", fffd + fffd + fffd},  // cut-off four-byte sequence
      {"\x80\xBF", fffd + fffd},             // lone continuation bytes
      {"\xC0\xAF", fffd + fffd},             // overlong "/"
      {"\xC1\xBF", fffd + fffd},             // overlong two-byte form
      {"\xE0\x80\xAF", fffd + fffd + fffd},  // overlong three-byte "/"
      {"\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate U+D800
      {"\xED\xBF\xBF", fffd + fffd + fffd},             // surrogate U+DFFF
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                 // U+D7FF, just below them
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid UTF-8
  };
  for (const TextCase& c : cases) EXPECT_EQ(base::cleanUtf8(c.input), c.expected) << "input: " << c.input;
}

}  // namespace
}  // namespace contact
