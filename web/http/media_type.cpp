#include "web/http/media_type.hpp"

#include "base/ascii.hpp"

namespace web {

namespace {

bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Text allowed inside a quoted string, and after a backslash there (the blanks, visible ASCII, and any byte
// from 0x80 up).
bool isQuotedTextChar(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }
  bool take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  void skipBlanks() {
    while (!rest_.empty() && base::ascii::isOws(rest_.front())) rest_.remove_prefix(1);
  }
  // The longest run of token characters; empty when there is none.
  std::string_view token() {
    std::size_t n = 0;
    while (n < rest_.size() && isTokenChar(rest_[n])) ++n;
    auto t = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return t;
  }
  // A quoted string's content with its escapes undone, or false when it isn't closed or holds a byte it may
  // not.
  bool quoted(std::string& out) {
    if (!take('"')) return false;
    while (!rest_.empty()) {
      char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '"') return true;
      if (c == '\\') {
        if (rest_.empty()) return false;
        c = rest_.front();
        rest_.remove_prefix(1);
      }
      if (!isQuotedTextChar(c)) return false;
      out.push_back(c);
    }
    return false;
  }
  bool startsWith(char c) const { return !rest_.empty() && rest_.front() == c; }

 private:
  std::string_view rest_;
};

}  // namespace

std::expected<MediaType, std::string> parseMediaType(std::string_view text) {
  Cursor in(base::ascii::trimOws(text));
  if (in.atEnd()) return std::unexpected("mime: no media type");
  const std::string_view type = in.token();
  if (type.empty() || !in.take('/')) return std::unexpected("mime: expected slash after first token");
  const std::string_view subtype = in.token();
  if (subtype.empty()) return std::unexpected("mime: expected token after slash");

  MediaType media;
  media.essence = base::ascii::lower(type);
  media.essence.push_back('/');
  media.essence.append(base::ascii::lower(subtype));

  while (true) {
    in.skipBlanks();
    if (in.atEnd()) break;
    if (!in.take(';')) return std::unexpected("mime: unexpected content after media subtype");
    in.skipBlanks();
    // An empty parameter (";;" or a closing ";") is allowed.
    if (in.atEnd() || in.startsWith(';')) continue;
    const std::string_view name = in.token();
    if (name.empty() || !in.take('=')) return std::unexpected("mime: invalid media parameter");
    std::string value;
    if (in.startsWith('"')) {
      if (!in.quoted(value)) return std::unexpected("mime: invalid media parameter");
    } else {
      value = in.token();
      if (value.empty()) return std::unexpected("mime: invalid media parameter");
    }
    media.parameters.emplace_back(base::ascii::lower(name), std::move(value));
  }
  return media;
}

}  // namespace web
