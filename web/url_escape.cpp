/*
 * Decodes percent-escaped text in one left-to-right pass and fails at the first malformed escape,
 * returning no partial output.
 */
#include "web/url_escape.hpp"

namespace web {

namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> percentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A digit past the end counts as -1, so text ending in "%4" fails just like a non-hex digit.
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return std::unexpected("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not rescanned, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus == PlusSign::space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace web
