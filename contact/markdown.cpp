/*
 * Escapes visitor text byte by byte, with one character set deciding both the test and the
 * escaping.
 */
#include "contact/markdown.hpp"

namespace contact {
namespace {

constexpr std::string_view kMarkdownSpecials = "*_`[]()~>#+-=|{}.!";

}  // namespace

bool isMarkdownSpecial(char c) noexcept { return kMarkdownSpecials.find(c) != std::string_view::npos; }

std::string escapeMarkdown(std::string_view text) {
  if (text.empty()) return "N/A";
  std::string escaped;
  // A guess of one special in four; more only cost another allocation.
  escaped.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (isMarkdownSpecial(c)) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace contact
