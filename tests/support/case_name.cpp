/*
 * Builds a test name from an index and the ASCII letters and digits of a text; a text with neither
 * gives the index alone.
 */
#include "support/case_name.hpp"

namespace testsupport {

std::string caseName(std::size_t index, std::string_view text) {
  constexpr std::size_t kMaxTextChars = 40;
  std::string name = std::to_string(index);
  // Starts true so that an underscore follows the index: 3 and "<a b" give "3_a_b".
  bool gap = true;
  std::string words;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      if (gap) words += '_';
      words += c;
      gap = false;
    } else {
      gap = true;
    }
    if (words.size() >= kMaxTextChars) break;
  }
  return name + words;
}

}  // namespace testsupport
