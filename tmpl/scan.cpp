// The driver of the scan: splits literal text into the steps of each state's scanner, stops at the end tag of
// an element whose body is not markup, and handles the comments shared by script and style.
#include "tmpl/scanner.hpp"

#include <utility>

namespace tmpl::scan {

namespace {

// Whether `text` ends in `&`, `&#`, `&#x` or `&` followed by letters and digits: a character reference that
// the next bytes, a value's, could complete ("&#5" + "8" is "&#58", a `:`; "&quo" + "t" a `"`).
bool endsInOpenReference(std::string_view text) {
  std::size_t i = text.size();
  while (i > 0 && isAlnum(text[i - 1])) --i;
  if (i > 0 && text[i - 1] == '#') --i;
  return i > 0 && text[i - 1] == '&';
}

}  // namespace

ScanResult Scanner::run(std::string_view text) {
  if (c_.state == State::Error) return {c_, {}};
  if (c_.refOpen) {
    if (!text.empty() && (isAlnum(text.front()) || text.front() == ';' || text.front() == '#')) {
      return {errorContext("text continues a character reference begun before a branch: " +
                           quoteForMessage(text.substr(0, 8))),
              {}};
    }
    c_.refOpen = false;
  }
  if (c_.nameOpen && !text.empty()) {
    const char first = text.front();
    if (!(isHtmlSpace(first) || first == '/' || first == '>' || first == '=')) {
      return {errorContext("action glued to a tag or attribute name"), {}};
    }
    c_.nameOpen = false;
  }
  out_.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size() && c_.state != State::Error) {
    if (c_.delim != Delim::None) {
      i += value(text, i);
      continue;
    }
    std::size_t limit = text.size();
    if (checksEndTag()) {
      const std::size_t end = endTagAt(text, i);
      if (end == i) {
        if (commentOpened_) emit(" ");  // a block comment cut short by the end tag
        commentOpened_ = false;
        c_ = Context{};  // the Text scanner reads the end tag itself
        rawName_ = {};
        continue;
      }
      if (end != npos) limit = end;
    }
    base_ = i;
    const State was = c_.state;
    const std::size_t used = step(text.substr(i, limit - i));
    if (used == 0 && c_.state == was) fail("cannot scan text in context " + c_.str());
    i += used;
  }
  if (c_.state == State::Error) return {std::move(c_), {}};
  if (commentOpened_) emit(" ");
  // Character references are decoded in attribute values, and in the <script> and <style> of an <svg>.
  const bool decodesReferences =
      c_.delim != Delim::None ||
      ((isScriptElement(c_.element) || c_.element == Element::Style) && !isTagState(c_.state));
  if (decodesReferences && endsInOpenReference(text)) c_.refOpen = true;
  return {std::move(c_), std::move(out_)};
}

std::size_t Scanner::step(std::string_view s) {
  switch (c_.state) {
    case State::Text:
      return text(s);
    case State::Tag:
      return tag(s);
    case State::AttrName:
      return attrName(s);
    case State::AfterName:
      return afterName(s);
    case State::BeforeValue:
      return beforeValue(s);
    case State::Attr:
      return attr(s);
    case State::URL:
      return url(s);
    case State::Srcset:
    case State::SrcsetDescriptor:
      return srcset(s);
    case State::JS:
      return js(s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSTmplLit:
    case State::JSRegexp:
      return jsLiteral(s);
    case State::JSBlockCmt:
      return blockComment(s, State::JS);
    case State::JSLineCmt:
    case State::JSHTMLOpenCmt:
    case State::JSHTMLCloseCmt:
      return lineComment(s, State::JS);
    case State::CSS:
      return css(s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL:
      return cssLiteral(s);
    case State::CSSBlockCmt:
      return blockComment(s, State::CSS);
    case State::CSSLineCmt:
      return lineComment(s, State::CSS);
    case State::HTMLComment:
      return htmlComment(s);
    case State::RCDATA:
      return rcdata(s);
    case State::RawText:
      emit(s);
      return s.size();
    case State::Error:
      return s.size();
  }
  // Reached by a state that the switch doesn't list. Claiming the whole input lets the calling
  // loop end.
  fail("cannot scan text in context " + c_.str());
  return s.size();
}

// Runs the scanners over all of `s` (decoded attribute text).
std::size_t Scanner::scanAll(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && c_.state != State::Error) {
    const State was = c_.state;
    const std::size_t used = step(s.substr(j));
    if (used == 0 && c_.state == was) fail("cannot scan text in context " + c_.str());
    j += used;
  }
  return s.size();
}

std::size_t Scanner::blockComment(std::string_view s, State back) {
  const std::size_t end = s.find("*/");
  const std::string_view body = s.substr(0, end);
  // In script a comment holding a line end stands for one, which automatic semicolons depend on.
  const bool lineEnd = back == State::JS && jsLineEnd(body) != npos;
  if (commentOpened_) {
    emit(lineEnd ? "\n" : " ");
  } else if (lineEnd) {
    emit("\n");
  }
  commentOpened_ = false;
  if (end == npos) return s.size();
  c_.state = back;
  return end + 2;
}

// Drops the comment's text and stops in front of the line end, which the code scanner must still
// see. For "abc\nx" it returns 3; if the line end comes first, it returns 0 and only the state
// changes.
std::size_t Scanner::lineComment(std::string_view s, State back) {
  const std::size_t end = back == State::JS ? jsLineEnd(s) : s.find_first_of("\n\f\r");
  if (end == npos) return s.size();
  c_.state = back;  // the line end itself is code again
  return end;
}

}  // namespace tmpl::scan

namespace tmpl {

// Each text gets a new Scanner, so the Context in the result is all that carries over to the next
// text.
ScanResult contextAfterText(const Context& before, std::string_view text) {
  return scan::Scanner(before).run(text);
}

std::string quoteForMessage(std::string_view s) {
  constexpr std::size_t kLimit = 32;
  if (s.size() > kLimit) {
    // Moves back over UTF-8 continuation bytes so that no character is split: if one occupies
    // bytes 31 to 33, the cut falls at 31. The limit applies before escaping, so the result can be
    // longer.
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  std::string q = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (c == '\n') {
      q += "\\n";
    } else if (c == '\t') {
      q += "\\t";
    } else if (c == '\r') {
      q += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      // Other control bytes become two hex digits, for example 0x1B gives `\x1b`. Bytes from 0x80
      // upwards pass unchanged, which keeps UTF-8 text readable.
      constexpr std::string_view kHexDigits = "0123456789abcdef";
      q += "\\x";
      q += kHexDigits[u >> 4];
      q += kHexDigits[u & 15];
    } else {
      q += c;
    }
  }
  q += '"';
  return q;
}

}  // namespace tmpl
