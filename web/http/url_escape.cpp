/*
 * Decodes percent-escapes in one pass, copying plain stretches whole and translating each escape
 * between them; percentDecode wraps percentDecodeInto with a fresh string.
 */
#include "web/http/url_escape.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace web {

std::expected<void, std::string> percentDecodeInto(std::string_view text, std::string& out, PlusSign plus) {
  out.clear();
  out.reserve(text.size());
  const std::string_view special = plus == PlusSign::space ? std::string_view("%+") : std::string_view("%");
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text has no escape at all: the stretch up to the next special byte goes over at once.
    const std::size_t next = std::min(text.find_first_of(special, i), text.size());
    out.append(text.substr(i, next - i));
    if (next == text.size()) break;
    // Reached only with PlusSign::space: otherwise '+' is not in `special` and is copied as it
    // stands.
    if (text[next] == '+') {
      out.push_back(' ');
      i = next + 1;
      continue;
    }
    // A digit past the end counts as -1, so a cut-off "%4" fails like "%zz"; "%2F" gives 2 * 16 +
    // 15 = 47, a '/'.
    const int high = next + 1 < text.size() ? base::ascii::hexValue(text[next + 1]) : -1;
    const int low = next + 2 < text.size() ? base::ascii::hexValue(text[next + 2]) : -1;
    if (high < 0 || low < 0)
      return std::unexpected("invalid URL escape \"" + std::string(text.substr(next, 3)) + "\"");
    out.push_back(static_cast<char>(high * 16 + low));
    i = next + 3;
  }
  return {};
}

std::expected<std::string, std::string> percentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  if (auto decoded = percentDecodeInto(text, out, plus); !decoded) return std::unexpected(decoded.error());
  return out;
}

}  // namespace web
