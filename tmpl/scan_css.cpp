// Style sheets: strings, `url(...)` and comments in <style> bodies and style attributes. It follows the
// tokenizer of CSS Syntax Module Level 3, section 4.3: comments (4.3.2), `url(` met while consuming an
// ident-like token, matched without regard to case (4.3.4), string tokens ending at their quote or cut short
// by a newline (4.3.5), url tokens (4.3.6) and escapes (4.3.7). A `//` line comment, which CSS does not have,
// is treated as one, so that a value after it is never emitted.
#include "tmpl/scanner.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "tmpl/escapers.hpp"

namespace tmpl::scan {

namespace {

bool isCssNameChar(char c) {
  return isAlnum(c) || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// The functions whose string arguments are URLs (url() has a token of its own).
constexpr std::string_view kUrlFunctions[] = {"image-set", "-webkit-image-set", "src", "image"};

bool isUrlFunction(std::string_view name) {
  const std::string lower = base::ascii::lower(name);
  for (std::string_view f : kUrlFunctions) {
    if (lower == f) return true;
  }
  return false;
}

}  // namespace

std::size_t Scanner::css(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t j = 0;
  while (true) {
    const std::size_t k = s.find_first_of("(\"'/)@;{}", j);
    if (k == npos) {
      emit(s);
      return n;
    }
    const char ch = s[k];
    if (ch == ')') {
      if (c_.cssUrlParens > 0) --c_.cssUrlParens;
      j = k + 1;
      continue;
    }
    if (ch == ';' || ch == '{' || ch == '}') {
      c_.cssImport = false;  // the end of an @import rule's prelude
      j = k + 1;
      continue;
    }
    if (ch == '@') {
      std::size_t e = k + 1;
      while (e < n && isCssNameChar(s[e])) ++e;
      // A name cut off by an action may be completed by it ("@im" + "port"): read as @import.
      if (e == n || base::ascii::lower(s.substr(k + 1, e - k - 1)) == "import") c_.cssImport = true;
      j = e;
      continue;
    }
    if (ch == '(') {
      std::size_t nameStart = k;
      while (nameStart > 0 && isCssNameChar(s[nameStart - 1])) --nameStart;
      std::string_view before = s.substr(0, k);
      while (!before.empty() && isHtmlSpace(before.back())) before.remove_suffix(1);
      const std::size_t b = before.size();
      if (b >= 3 && startsWithFold(before, b - 3, "url") && (b == 3 || !isCssNameChar(before[b - 4]))) {
        std::size_t p = k + 1;
        while (p < n && isHtmlSpace(s[p])) ++p;
        State next = State::CSSURL;
        if (p < n && (s[p] == '"' || s[p] == '\'')) {
          next = s[p] == '"' ? State::CSSDqURL : State::CSSSqURL;
          ++p;
          // The `)` after the quoted URL is read here again: counted, inside a URL function.
          if (c_.cssUrlParens > 0 && !openCssUrlParen()) return n;
        }
        c_.state = next;
        c_.urlPart = UrlPart::None;
        emit(s.substr(0, p));
        return p;
      }
      // Inside a URL function every parenthesis counts; a name that begins where the text does may have been
      // written partly by a value ("image-" + "set"), and counts as a URL function.
      if ((c_.cssUrlParens > 0 || nameStart == 0 || isUrlFunction(s.substr(nameStart, k - nameStart))) &&
          !openCssUrlParen()) {
        return n;
      }
      j = k + 1;
      continue;
    }
    if (ch == '"' || ch == '\'') {
      c_.state = ch == '"' ? State::CSSDqStr : State::CSSSqStr;
      c_.urlPart = UrlPart::None;
      emit(s.substr(0, k + 1));
      return k + 1;
    }
    if (k + 1 < n && (s[k + 1] == '*' || s[k + 1] == '/')) {
      emit(s.substr(0, k));
      c_.state = s[k + 1] == '*' ? State::CSSBlockCmt : State::CSSLineCmt;
      commentOpened_ = c_.state == State::CSSBlockCmt;
      return k + 2;
    }
    j = k + 1;
  }
}

bool Scanner::openCssUrlParen() {
  if (c_.cssUrlParens >= kMaxCssUrlParens) {
    fail("CSS functions nested too deep");
    return false;
  }
  ++c_.cssUrlParens;
  return true;
}

std::size_t Scanner::cssLiteral(std::string_view s) {
  const State state = c_.state;
  const bool unquoted = state == State::CSSURL;
  const char close = (state == State::CSSDqStr || state == State::CSSDqURL) ? '"' : '\'';
  const std::size_t n = s.size();
  std::size_t end = npos;
  std::size_t resume = n;
  for (std::size_t j = 0; j < n; ++j) {
    const char ch = s[j];
    if (ch == '\\') {
      if (j + 1 == n) {
        fail("unfinished escape sequence in CSS string: " + quoteForMessage(s));
        return n;
      }
      ++j;
      continue;
    }
    if (unquoted ? (isHtmlSpace(ch) || ch == ')') : ch == close) {
      end = j;
      resume = j + 1;
      break;
    }
    if (!unquoted && (ch == '\n' || ch == '\r' || ch == '\f')) {
      end = resume = j;  // an unescaped line end cuts a CSS string short
      break;
    }
  }
  // Only a string where CSS takes a URL is one: not the text of `content:` or of a custom property.
  const bool isUrl =
      !(state == State::CSSDqStr || state == State::CSSSqStr) || c_.cssImport || c_.cssUrlParens > 0;
  if (isUrl) {
    std::string decoded;
    cssDecode(s.substr(0, end), decoded);
    auto part = urlPartAfter(decoded, c_.urlPart, false);
    if (!part) {
      fail(std::move(part.error()));
      return n;
    }
    c_.urlPart = *part;
  }
  emit(s.substr(0, resume));
  if (end == npos) return n;
  c_.state = State::CSS;
  c_.urlPart = UrlPart::None;
  return resume;
}

}  // namespace tmpl::scan
