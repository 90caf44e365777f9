// Text made well-formed UTF-8, each broken byte replaced.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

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
