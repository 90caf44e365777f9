#include "base/trim.hpp"

#include <array>

namespace base {
namespace {

bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 forms of the non-ASCII white-space characters.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The length of the white-space character at the front (or back) of `text`, or 0 when there is none.
std::size_t spaceAt(std::string_view text, bool atBack) noexcept {
  if (text.empty()) return 0;
  if (isAsciiSpace(atBack ? text.back() : text.front())) return 1;
  auto matches = [&](std::string_view space) {
    return atBack ? text.ends_with(space) : text.starts_with(space);
  };
  for (std::string_view space : kUnicodeSpaces)
    if (matches(space)) return space.size();
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) noexcept {
  while (std::size_t n = spaceAt(text, false)) text.remove_prefix(n);
  while (std::size_t n = spaceAt(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace base
