// The scanner of literal template text, shared by the files that scan each language: the HTML tokenizer
// states (scan_html.cpp), attribute values with their character references (scan_attr.cpp), script
// (scan_js.cpp) and style sheets (scan_css.cpp). Internal to the engine.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "tmpl/context.hpp"
#include "tmpl/scan.hpp"

namespace tmpl::scan {

inline constexpr std::size_t npos = std::string_view::npos;
inline bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
// Whether s[at...] begins with `lowerPattern`, ignoring ASCII case.
inline bool startsWithFold(std::string_view s, std::size_t at, std::string_view lowerPattern) {
  if (at > s.size() || s.size() - at < lowerPattern.size()) return false;
  for (std::size_t i = 0; i < lowerPattern.size(); ++i) {
    if (base::ascii::lower(s[at + i]) != lowerPattern[i]) return false;
  }
  return true;
}
inline bool startsWithAt(std::string_view s, std::size_t at, std::string_view pattern) {
  return s.substr(std::min(at, s.size())).starts_with(pattern);
}
inline bool isTagState(State s) {
  return s == State::Tag || s == State::AttrName || s == State::AfterName || s == State::BeforeValue;
}
inline bool isScriptElement(Element e) { return e == Element::Script || e == Element::ScriptJson; }
inline bool isJsLiteral(State s) {
  return s == State::JSDqStr || s == State::JSSqStr || s == State::JSTmplLit || s == State::JSRegexp;
}

// Where in a URL the literal text `s`, read after `previous` as a URL parser reads it, leaves the scan (URL
// attribute values, srcset candidates, CSS strings and url()). With `spaceSeparates` white space begins
// another URL (ping). An error when a `:` would make a scheme of a value.
std::expected<UrlPart, std::string> urlPartAfter(std::string_view s, UrlPart previous, bool spaceSeparates);

// The position of the first JS line terminator (LF, CR, U+2028, U+2029) in `s`, or npos.
std::size_t jsLineEnd(std::string_view s);

// Moves a context across literal text, one step of the current state's scanner at a time. Each step consumes
// a prefix of its slice and may change the state; the steps of one language live in that language's file.
class Scanner {
 public:
  explicit Scanner(const Context& before) : c_(before) {}
  ScanResult run(std::string_view text);

 private:
  bool checksEndTag() const;
  std::size_t endTagAt(std::string_view text, std::size_t from) const;
  std::size_t step(std::string_view s);
  std::size_t scanAll(std::string_view s);
  std::size_t value(std::string_view text, std::size_t i);

  std::size_t text(std::string_view s);
  std::size_t tag(std::string_view s);
  // Records in c_.meta what the literal attribute `lowerName` makes of a <meta> tag; false (and the scan
  // failed) when it makes a pragma of a tag whose content was escaped as plain.
  bool noteMetaAttr(std::string_view lowerName);
  std::size_t attrName(std::string_view s);
  std::size_t afterName(std::string_view s);
  std::size_t beforeValue(std::string_view s);
  std::size_t attr(std::string_view s);
  std::size_t url(std::string_view s);
  std::size_t srcset(std::string_view s);
  std::size_t js(std::string_view s);
  std::size_t jsLiteral(std::string_view s);
  std::size_t blockComment(std::string_view s, State back);
  std::size_t lineComment(std::string_view s, State back);
  std::size_t css(std::string_view s);
  std::size_t cssLiteral(std::string_view s);
  // Counts a `(` inside a function whose strings are URLs; false (and the scan failed) when nested too deep.
  bool openCssUrlParen();
  std::size_t htmlComment(std::string_view s);
  std::size_t rcdata(std::string_view s);

  void fail(std::string description) { c_ = errorContext(std::move(description)); }
  void emit(std::string_view t) {
    if (emit_) out_.append(t);
  }

  Context c_;
  std::string out_;
  bool emit_ = true;            // off inside attribute values, which are copied as written
  bool commentOpened_ = false;  // a block comment has begun and its replacement is not yet written
  std::string_view rawName_;    // the raw-text element being read, when its start tag is in this text
  std::size_t base_ = 0;        // where in the text the slice of the current step begins
  std::optional<std::size_t> valueStart_;  // where the current attribute value began, when in this text
};

}  // namespace tmpl::scan
