#include "web/http/url_escape.hpp"

#include "base/ascii.hpp"

namespace web {

std::expected<std::string, std::string> percentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int high = i + 1 < text.size() ? base::ascii::hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? base::ascii::hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return std::unexpected("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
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
