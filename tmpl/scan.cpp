#include "tmpl/scan.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "tmpl/escapers.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHexDigit(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = toLower(c);
  return l;
}

// Whether s[at...] begins with `lowerPattern`, ignoring ASCII case.
bool startsWithFold(std::string_view s, std::size_t at, std::string_view lowerPattern) {
  if (at > s.size() || s.size() - at < lowerPattern.size()) return false;
  for (std::size_t i = 0; i < lowerPattern.size(); ++i) {
    if (toLower(s[at + i]) != lowerPattern[i]) return false;
  }
  return true;
}

bool startsWithAt(std::string_view s, std::size_t at, std::string_view pattern) {
  return s.substr(std::min(at, s.size())).starts_with(pattern);
}

bool isTagState(State s) {
  return s == State::Tag || s == State::AttrName || s == State::AfterName || s == State::BeforeValue;
}
bool isJsLiteral(State s) {
  return s == State::JSDqStr || s == State::JSSqStr || s == State::JSTmplLit || s == State::JSRegexp;
}
bool isJsComment(State s) {
  return s == State::JSBlockCmt || s == State::JSLineCmt || s == State::JSHTMLOpenCmt ||
         s == State::JSHTMLCloseCmt;
}

constexpr std::string_view kRawTextNames[] = {"xmp",      "iframe",   "noembed",
                                              "noframes", "noscript", "plaintext"};
constexpr std::string_view kPlaintext = "plaintext";

Element elementOf(std::string_view lowerName) {
  if (lowerName == "script") return Element::Script;
  if (lowerName == "style") return Element::Style;
  if (lowerName == "textarea") return Element::Textarea;
  if (lowerName == "title") return Element::Title;
  if (lowerName == "meta") return Element::Meta;
  for (std::string_view raw : kRawTextNames) {
    if (lowerName == raw) return Element::OtherRaw;
  }
  return Element::None;
}

std::string_view rawTextName(std::string_view lowerName) {
  for (std::string_view raw : kRawTextNames) {
    if (lowerName == raw) return raw;
  }
  return {};
}

// The length of `code` without its trailing JS white space (ASCII and the Unicode space separators).
std::size_t withoutTrailingJsSpace(std::string_view code) {
  std::size_t n = code.size();
  const auto endsWith = [&](std::string_view tail) {
    return n >= tail.size() && code.substr(0, n).ends_with(tail);
  };
  while (n > 0) {
    const char c = code[n - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      --n;
    } else if (endsWith("\xC2\xA0")) {
      n -= 2;
    } else if (endsWith("\xE1\x9A\x80") || endsWith("\xE2\x80\xAF") || endsWith("\xE2\x81\x9F") ||
               endsWith("\xE3\x80\x80") || endsWith("\xEF\xBB\xBF") || endsWith("\xE2\x80\xA8") ||
               endsWith("\xE2\x80\xA9")) {
      n -= 3;
    } else if (n >= 3 && code[n - 3] == '\xE2' && code[n - 2] == '\x80' &&
               static_cast<unsigned char>(code[n - 1]) >= 0x80 &&
               static_cast<unsigned char>(code[n - 1]) <= 0x8A) {
      n -= 3;  // U+2000-U+200A
    } else {
      break;
    }
  }
  return n;
}

constexpr std::string_view kRegexpKeywords[] = {"break",   "case", "continue",   "delete", "do",    "else",
                                                "finally", "in",   "instanceof", "return", "throw", "try",
                                                "typeof",  "void", "await",      "yield"};

bool isJsWordChar(char c) { return isAlnum(c) || c == '_' || c == '$'; }

// Whether a `/` after `code` starts a regexp or a division; an empty run keeps `previous`.
JsCtx jsCtxAfter(std::string_view code, JsCtx previous) {
  const std::size_t n = withoutTrailingJsSpace(code);
  if (n == 0) return previous;
  const char last = code[n - 1];
  if (last == '+' || last == '-') {
    std::size_t run = 0;
    while (run < n && code[n - 1 - run] == last) ++run;
    return run % 2 == 1 ? JsCtx::Regexp : JsCtx::DivOp;
  }
  if (last == '.') return n >= 2 && isDigit(code[n - 2]) ? JsCtx::DivOp : JsCtx::Regexp;
  if (std::string_view(",<>=*%&|^?!~([:;{}").find(last) != npos) return JsCtx::Regexp;
  if (isJsWordChar(last)) {
    std::size_t start = n;
    while (start > 0 && isJsWordChar(code[start - 1])) --start;
    const std::string_view word = code.substr(start, n - start);
    for (std::string_view keyword : kRegexpKeywords) {
      if (word == keyword) return JsCtx::Regexp;
    }
  }
  return JsCtx::DivOp;
}

constexpr std::string_view kJsMimeTypes[] = {"text/javascript",
                                             "application/javascript",
                                             "application/ecmascript",
                                             "text/ecmascript",
                                             "application/json",
                                             "application/ld+json",
                                             "module",
                                             "text/javascript1.0",
                                             "text/javascript1.1",
                                             "text/javascript1.2",
                                             "text/javascript1.3",
                                             "text/javascript1.4",
                                             "text/javascript1.5",
                                             "text/jscript",
                                             "text/livescript",
                                             "text/x-javascript",
                                             "application/x-javascript",
                                             "text/x-ecmascript",
                                             "application/x-ecmascript"};

// Whether a <script type> value makes the body script. An empty type is script to browsers too.
bool isJsMimeType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && isHtmlSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isHtmlSpace(value.back())) value.remove_suffix(1);
  if (value.empty()) return true;
  const std::string lower = lowered(value);
  for (std::string_view mime : kJsMimeTypes) {
    if (lower == mime) return true;
  }
  return false;
}

// The named references decoded in attribute values; 0 for any other name.
char basicEntity(std::string_view name) {
  if (name == "amp" || name == "AMP") return '&';
  if (name == "lt" || name == "LT") return '<';
  if (name == "gt" || name == "GT") return '>';
  if (name == "quot" || name == "QUOT") return '"';
  if (name == "apos") return '\'';
  return 0;
}

// Names that browsers decode even without a `;`.
constexpr std::string_view kLegacyEntities[] = {
    "AElig",  "AMP",    "Aacute", "Acirc",  "Agrave", "Aring",  "Atilde", "Auml",  "COPY",   "Ccedil",
    "ETH",    "Eacute", "Ecirc",  "Egrave", "Euml",   "GT",     "Iacute", "Icirc", "Igrave", "Iuml",
    "LT",     "Ntilde", "Oacute", "Ocirc",  "Ograve", "Oslash", "Otilde", "Ouml",  "QUOT",   "REG",
    "THORN",  "Uacute", "Ucirc",  "Ugrave", "Uuml",   "Yacute", "aacute", "acirc", "acute",  "aelig",
    "agrave", "amp",    "aring",  "atilde", "auml",   "brvbar", "ccedil", "cedil", "cent",   "copy",
    "curren", "deg",    "divide", "eacute", "ecirc",  "egrave", "eth",    "euml",  "frac12", "frac14",
    "frac34", "gt",     "iacute", "icirc",  "iexcl",  "igrave", "iquest", "iuml",  "laquo",  "lt",
    "macr",   "micro",  "middot", "nbsp",   "not",    "ntilde", "oacute", "ocirc", "ograve", "ordf",
    "ordm",   "oslash", "otilde", "ouml",   "para",   "plusmn", "pound",  "quot",  "raquo",  "reg",
    "sect",   "shy",    "sup1",   "sup2",   "sup3",   "szlig",  "thorn",  "times", "uacute", "ucirc",
    "ugrave", "uml",    "uuml",   "yacute", "yen",    "yuml"};

bool isLegacyEntity(std::string_view name) {
  return std::find(std::begin(kLegacyEntities), std::end(kLegacyEntities), name) != std::end(kLegacyEntities);
}

// Decodes the character references of an attribute value the way a browser does before the value's own
// language sees it. With `strict` (script and style values) a reference we do not decode is an error.
bool decodeAttr(std::string_view raw, bool strict, std::string& out, std::string& error) {
  const std::size_t n = raw.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while ((i = raw.find('&', i)) != npos) {
    const std::size_t j = i + 1;
    if (j < n && raw[j] == '#') {
      std::size_t k = j + 1;
      const bool hex = k < n && (raw[k] == 'x' || raw[k] == 'X');
      if (hex) ++k;
      const std::size_t digits = k;
      std::uint32_t cp = 0;
      while (k < n && (hex ? isHexDigit(raw[k]) : isDigit(raw[k]))) {
        const char c = raw[k];
        const std::uint32_t d = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + d, 0x110000);
        ++k;
      }
      if (k == digits) {
        i = j;
        continue;
      }
      if (k < n && raw[k] == ';') ++k;
      out.append(raw.substr(run, i - run));
      appendUtf8(cp == 0 ? 0xFFFD : cp, out);  // a reference to NUL reads as U+FFFD
      run = i = k;
      continue;
    }
    std::size_t k = j;
    while (k < n && isAlnum(raw[k])) ++k;
    if (k == j) {
      i = j;
      continue;
    }
    const std::string_view entity = raw.substr(j, k - j);
    const char decoded = basicEntity(entity);
    const bool semicolon = k < n && raw[k] == ';';
    // Without a `;` a browser decodes only a legacy name, and not when `=` follows it in an attribute.
    const bool bareDecodes = !semicolon && !(k < n && raw[k] == '=') && isLegacyEntity(entity);
    if (decoded != 0 && (semicolon || bareDecodes)) {
      out.append(raw.substr(run, i - run));
      out.push_back(decoded);
      run = i = semicolon ? k + 1 : k;
      continue;
    }
    if (strict && (semicolon || bareDecodes)) {
      error = "unsupported character reference " +
              quoteForMessage(raw.substr(i, semicolon ? k + 1 - i : k - i)) + " in script or style attribute";
      return false;
    }
    i = k;
  }
  out.append(raw.substr(run));
  return true;
}

// Whether the `<` at s[at] in a script literal could start `<!--`, `<script` or `</script`, also when the
// text ends before the word is complete (a value follows).
bool needsX3C(std::string_view s, std::size_t at) {
  const std::string_view rest = s.substr(at + 1);
  for (std::string_view word :
       {std::string_view("!--"), std::string_view("script"), std::string_view("/script")}) {
    const std::size_t m = std::min(rest.size(), word.size());
    if (startsWithFold(rest, 0, word.substr(0, m)) && (m == word.size() || m == rest.size())) return true;
  }
  return false;
}

std::size_t jsLineEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') return i;
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return i;
    }
  }
  return npos;
}

bool isCssNameChar(char c) {
  return isAlnum(c) || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// The urlPart rule, for URL attribute values and CSS strings.
UrlPart urlPartAfter(std::string_view s, UrlPart previous) {
  if (s.find_first_of("#?") != npos) return UrlPart::QueryOrFrag;
  if (previous == UrlPart::None && std::any_of(s.begin(), s.end(), [](char c) { return !isHtmlSpace(c); })) {
    return UrlPart::PreQuery;
  }
  return previous;
}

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
  std::size_t attrName(std::string_view s);
  std::size_t afterName(std::string_view s);
  std::size_t beforeValue(std::string_view s);
  std::size_t attr(std::string_view s);
  std::size_t url(std::string_view s);
  std::size_t js(std::string_view s);
  std::size_t jsLiteral(std::string_view s);
  std::size_t blockComment(std::string_view s, State back);
  std::size_t lineComment(std::string_view s, State back);
  std::size_t css(std::string_view s);
  std::size_t cssLiteral(std::string_view s);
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

ScanResult Scanner::run(std::string_view text) {
  if (c_.state == State::Error) return {c_, {}};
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
  return {std::move(c_), std::move(out_)};
}

bool Scanner::checksEndTag() const {
  if (c_.element == Element::None || isTagState(c_.state) || c_.state == State::Error) return false;
  // Script literals are rewritten so that no end tag survives in them, and comments are dropped.
  return !(c_.element == Element::Script && (isJsLiteral(c_.state) || isJsComment(c_.state)));
}

std::size_t Scanner::endTagAt(std::string_view text, std::size_t from) const {
  std::string_view single;
  switch (c_.element) {
    case Element::Script:
      single = "script";
      break;
    case Element::Style:
      single = "style";
      break;
    case Element::Textarea:
      single = "textarea";
      break;
    case Element::Title:
      single = "title";
      break;
    case Element::OtherRaw:
      if (rawName_ == kPlaintext) return npos;  // nothing ends <plaintext>
      single = rawName_;
      break;
    default:
      return npos;
  }
  for (std::size_t pos = text.find("</", from); pos != npos; pos = text.find("</", pos + 1)) {
    for (std::string_view name : kRawTextNames) {
      const std::string_view candidate = single.empty() ? name : single;
      if (candidate != kPlaintext && startsWithFold(text, pos + 2, candidate)) {
        const std::size_t after = pos + 2 + candidate.size();
        // An end tag cut off by an action counts: the Text scanner then refuses the glued action.
        if (after == text.size() || isHtmlSpace(text[after]) || text[after] == '/' || text[after] == '>')
          return pos;
      }
      if (!single.empty()) break;
    }
  }
  return npos;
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
    case State::Srcset:
      return url(s);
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

std::size_t Scanner::value(std::string_view text, std::size_t i) {
  const std::string_view rest = text.substr(i);
  const Delim delim = c_.delim;
  std::size_t end = npos;
  if (delim == Delim::DoubleQuote) {
    end = rest.find('"');
  } else if (delim == Delim::SingleQuote) {
    end = rest.find('\'');
  } else {
    end = rest.find_first_of(" \t\n\f\r>");
  }
  const std::string_view raw = rest.substr(0, end);
  if (delim == Delim::SpaceOrTagEnd) {
    if (const std::size_t bad = raw.find_first_of("\"'<=`"); bad != npos) {
      fail(quoteForMessage(raw.substr(bad, 1)) + " in unquoted attr: " + quoteForMessage(raw));
      return rest.size();
    }
  }
  std::string decoded;
  std::string error;
  if (!decodeAttr(raw, c_.attr == AttrKind::Script || c_.attr == AttrKind::Style, decoded, error)) {
    fail(std::move(error));
    return rest.size();
  }
  const bool emitWas = emit_;
  emit_ = false;
  scanAll(decoded);
  emit_ = emitWas;
  commentOpened_ = false;
  if (c_.state == State::Error) return rest.size();
  out_.append(raw);
  if (end == npos) return rest.size();

  Element element = c_.element;
  if (c_.attr == AttrKind::ScriptType && valueStart_) {
    // A value begun in an earlier text is not known here; the body then stays script, the safe guess.
    std::string type;
    decodeAttr(text.substr(*valueStart_, i + end - *valueStart_), false, type, error);
    if (!isJsMimeType(type)) element = Element::None;
  }
  valueStart_.reset();
  c_ = Context{};
  c_.state = State::Tag;
  c_.element = element;
  if (delim == Delim::SpaceOrTagEnd) return end;
  out_.push_back(rest[end]);
  return end + 1;
}

std::size_t Scanner::text(std::string_view s) {
  const std::size_t p = s.find('<');
  if (p == npos) {
    emit(s);
    return s.size();
  }
  emit(s.substr(0, p));
  const std::string_view r = s.substr(p);
  if (r.starts_with("<!--")) {
    c_.state = State::HTMLComment;
    return p + 4;
  }
  if (startsWithFold(r, 0, "<!doctype")) {
    emit(r.substr(0, 9));
    return p + 9;
  }
  const bool endTag = r.size() > 1 && r[1] == '/';
  const std::size_t nameStart = endTag ? 2 : 1;
  if (nameStart < r.size() && isAlpha(r[nameStart])) {
    std::size_t j = nameStart;
    while (j < r.size() && !isHtmlSpace(r[j]) && r[j] != '/' && r[j] != '>') ++j;
    const std::string name = lowered(r.substr(nameStart, j - nameStart));
    Context next;
    next.state = State::Tag;
    if (!endTag) next.element = elementOf(name);
    rawName_ = next.element == Element::OtherRaw ? rawTextName(name) : std::string_view();
    next.nameOpen = j == r.size();
    c_ = next;
    emit(r.substr(0, j));
    return p + j;
  }
  // A `<` that starts no markup is written as text, so that a value after it cannot complete a tag.
  emit("&lt;");
  return p + 1;
}

std::size_t Scanner::tag(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && (isHtmlSpace(s[j]) || s[j] == '/')) ++j;
  emit(s.substr(0, j));
  if (j == s.size()) return j;
  if (s[j] == '>') {
    Context next;
    switch (c_.element) {
      case Element::Script:
        next.state = State::JS;
        next.element = Element::Script;
        break;
      case Element::Style:
        next.state = State::CSS;
        next.element = Element::Style;
        break;
      case Element::Textarea:
      case Element::Title:
        next.state = State::RCDATA;
        next.element = c_.element;
        break;
      case Element::OtherRaw:
        next.state = State::RawText;
        next.element = Element::OtherRaw;
        break;
      default:
        break;
    }
    c_ = next;
    emit(">");
    return j + 1;
  }
  if (s[j] == '=') {
    fail("expected space, attr name, or end of tag, but got " + quoteForMessage(s.substr(j)));
    return s.size();
  }
  std::size_t k = j;
  while (k < s.size() && !isHtmlSpace(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') {
    if (s[k] == '"' || s[k] == '\'' || s[k] == '<') {
      fail(quoteForMessage(s.substr(k, 1)) + " in attribute name: " + quoteForMessage(s.substr(j)));
      return s.size();
    }
    ++k;
  }
  c_.attr = classifyAttr(s.substr(j, k - j), c_.element).kind;
  emit(s.substr(j, k - j));
  if (k == s.size()) {
    c_.state = State::AttrName;
    c_.nameOpen = true;
  } else {
    c_.state = State::AfterName;
  }
  return k;
}

std::size_t Scanner::attrName(std::string_view s) {
  const char first = s.front();
  if (!(isHtmlSpace(first) || first == '=' || first == '>' || first == '/')) {
    fail("action glued to a tag or attribute name");
    return s.size();
  }
  c_.state = State::AfterName;
  c_.nameOpen = false;
  return 0;
}

std::size_t Scanner::afterName(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && isHtmlSpace(s[j])) ++j;
  emit(s.substr(0, j));
  if (j == s.size()) return j;
  if (s[j] == '=') {
    c_.state = State::BeforeValue;
    emit("=");
    return j + 1;
  }
  c_.state = State::Tag;  // the attribute had no value
  c_.attr = AttrKind::None;
  return j;
}

std::size_t Scanner::beforeValue(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && isHtmlSpace(s[j])) ++j;
  emit(s.substr(0, j));
  if (j == s.size()) return j;
  Delim delim = Delim::SpaceOrTagEnd;
  std::size_t used = j;
  if (s[j] == '"' || s[j] == '\'') {
    delim = s[j] == '"' ? Delim::DoubleQuote : Delim::SingleQuote;
    used = j + 1;
    emit(s.substr(j, 1));
  }
  c_.state = valueState(c_.attr);
  c_.delim = delim;
  c_.jsCtx = JsCtx::Regexp;
  c_.urlPart = UrlPart::None;
  valueStart_ = base_ + used;
  return used;
}

std::size_t Scanner::attr(std::string_view s) {
  if (c_.delim == Delim::None) {
    fail("cannot scan text in context " + c_.str());
    return s.size();
  }
  if (c_.attr != AttrKind::MetaContent) return s.size();
  // A refresh target ("0;url=...") is a URL; the rest of the value is scanned as one.
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (!startsWithFold(s, i, "url")) continue;
    std::size_t j = i + 3;
    while (j < s.size() && isHtmlSpace(s[j])) ++j;
    if (j == s.size() || s[j] != '=') continue;
    ++j;
    while (j < s.size() && isHtmlSpace(s[j])) ++j;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
    c_.state = State::URL;
    c_.urlPart = UrlPart::None;
    return j;
  }
  return s.size();
}

std::size_t Scanner::url(std::string_view s) {
  if (c_.delim == Delim::None) {
    fail("cannot scan text in context " + c_.str());
    return s.size();
  }
  c_.urlPart = urlPartAfter(s, c_.urlPart);
  return s.size();
}

std::size_t Scanner::js(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t runStart = 0;  // start of the code since the last token, for the regexp-or-division rule
  std::size_t emitted = 0;
  std::size_t j = 0;
  const auto flush = [&](std::size_t upTo) {
    emit(s.substr(emitted, upTo - emitted));
    emitted = upTo;
  };
  while (true) {
    const std::size_t k = s.find_first_of("\"'`/{}<-#", j);
    if (k == npos) {
      c_.jsCtx = jsCtxAfter(s.substr(runStart), c_.jsCtx);
      flush(n);
      return n;
    }
    const char ch = s[k];
    if ((ch == '<' && !startsWithAt(s, k, "<!--")) || (ch == '-' && !startsWithAt(s, k, "-->")) ||
        (ch == '#' && !startsWithAt(s, k, "#!"))) {
      j = k + 1;  // plain code
      continue;
    }
    c_.jsCtx = jsCtxAfter(s.substr(runStart, k - runStart), c_.jsCtx);
    flush(k);
    switch (ch) {
      case '"':
      case '\'':
      case '`':
        c_.state = ch == '"' ? State::JSDqStr : ch == '\'' ? State::JSSqStr : State::JSTmplLit;
        c_.jsCtx = JsCtx::Regexp;
        flush(k + 1);
        return k + 1;
      case '<':
        c_.state = State::JSHTMLOpenCmt;
        return k + 4;
      case '-':
        c_.state = State::JSHTMLCloseCmt;
        return k + 3;
      case '#':
        c_.state = State::JSLineCmt;
        return k + 2;
      case '/':
        if (k + 1 < n && s[k + 1] == '/') {
          c_.state = State::JSLineCmt;
          return k + 2;
        }
        if (k + 1 < n && s[k + 1] == '*') {
          c_.state = State::JSBlockCmt;
          commentOpened_ = true;
          return k + 2;
        }
        if (c_.jsCtx == JsCtx::Regexp) {
          c_.state = State::JSRegexp;
          flush(k + 1);
          return k + 1;
        }
        if (c_.jsCtx == JsCtx::Unknown) {
          fail("'/' could start a division or regexp: " + quoteForMessage(s.substr(k)));
          return n;
        }
        c_.jsCtx = JsCtx::Regexp;  // a division: what follows is an operand
        break;
      case '{':
        c_.jsCtx = JsCtx::Regexp;
        if (c_.braceDepth > 0) ++c_.braces[c_.braceDepth - 1];
        break;
      case '}':
        c_.jsCtx = JsCtx::Regexp;
        if (c_.braceDepth > 0) {
          if (c_.braces[c_.braceDepth - 1] == 0) {
            c_.braces[--c_.braceDepth] = 0;  // closes a `${`: back in the template literal
            c_.state = State::JSTmplLit;
            flush(k + 1);
            return k + 1;
          }
          --c_.braces[c_.braceDepth - 1];
        }
        break;
      default:
        break;
    }
    flush(k + 1);
    j = runStart = k + 1;
  }
}

std::size_t Scanner::jsLiteral(std::string_view s) {
  const State state = c_.state;
  const bool regexp = state == State::JSRegexp;
  const bool tmpl = state == State::JSTmplLit;
  const char close = state == State::JSDqStr ? '"' : state == State::JSSqStr ? '\'' : tmpl ? '`' : '/';
  const bool rewrite = emit_ && c_.element == Element::Script;
  const std::size_t n = s.size();
  std::size_t emitted = 0;
  const auto emitUpTo = [&](std::size_t upTo) {
    emit(s.substr(emitted, upTo - emitted));
    emitted = upTo;
  };
  bool inClass = false;
  for (std::size_t j = 0; j < n; ++j) {
    const char ch = s[j];
    if (ch == '\\') {
      if (j + 1 == n) {
        fail("unfinished escape sequence in JS string: " + quoteForMessage(s));
        return n;
      }
      if (rewrite && s[j + 1] == '<' && needsX3C(s, j + 1)) {
        emitUpTo(j);
        emit("\\x3C");  // `\<` and `\x3C` are the same character
        emitted = j + 2;
      }
      ++j;
      continue;
    }
    if (ch == '<') {
      if (rewrite && needsX3C(s, j)) {
        emitUpTo(j);
        emit("\\x3C");
        emitted = j + 1;
      }
      continue;
    }
    if (regexp) {
      if (ch == '[') inClass = true;
      if (ch == ']') inClass = false;
      if (inClass || ch != '/') continue;
    }
    if (tmpl && ch == '$' && j + 1 < n && s[j + 1] == '{') {
      if (c_.braceDepth >= kMaxJsBraceDepth) {
        fail("JS template literal nesting too deep");
        return n;
      }
      c_.braces[c_.braceDepth++] = 0;
      c_.state = State::JS;
      c_.jsCtx = JsCtx::Regexp;
      emitUpTo(j + 2);
      return j + 2;
    }
    if (ch == close) {
      c_.state = State::JS;
      c_.jsCtx = JsCtx::DivOp;
      emitUpTo(j + 1);
      return j + 1;
    }
  }
  if (inClass) {
    fail("unfinished JS regexp charset: " + quoteForMessage(s));
    return n;
  }
  emitUpTo(n);
  return n;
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

std::size_t Scanner::lineComment(std::string_view s, State back) {
  const std::size_t end = back == State::JS ? jsLineEnd(s) : s.find_first_of("\n\f\r");
  if (end == npos) return s.size();
  c_.state = back;  // the line end itself is code again
  return end;
}

std::size_t Scanner::css(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t j = 0;
  while (true) {
    const std::size_t k = s.find_first_of("(\"'/", j);
    if (k == npos) {
      emit(s);
      return n;
    }
    const char ch = s[k];
    if (ch == '(') {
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
        }
        c_.state = next;
        c_.urlPart = UrlPart::None;
        emit(s.substr(0, p));
        return p;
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
  std::string decoded;
  cssDecode(s.substr(0, end), decoded);
  c_.urlPart = urlPartAfter(decoded, c_.urlPart);
  emit(s.substr(0, resume));
  if (end == npos) return n;
  c_.state = State::CSS;
  c_.urlPart = UrlPart::None;
  return resume;
}

std::size_t Scanner::htmlComment(std::string_view s) {
  const std::size_t end = s.find("-->");
  if (end == npos) return s.size();
  c_.state = State::Text;
  return end + 3;
}

std::size_t Scanner::rcdata(std::string_view s) {
  // Nothing is markup here; `&lt;` reads as `<` all the same and keeps a value from ending the element.
  std::size_t run = 0;
  for (std::size_t p = s.find('<'); p != npos; p = s.find('<', p + 1)) {
    emit(s.substr(run, p - run));
    emit("&lt;");
    run = p + 1;
  }
  emit(s.substr(run));
  return s.size();
}

}  // namespace

ScanResult contextAfterText(const Context& before, std::string_view text) {
  return Scanner(before).run(text);
}

std::string quoteForMessage(std::string_view s) {
  constexpr std::size_t kLimit = 32;
  if (s.size() > kLimit) {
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
      constexpr std::string_view hex = "0123456789abcdef";
      q += "\\x";
      q += hex[u >> 4];
      q += hex[u & 15];
    } else {
      q += c;
    }
  }
  q += '"';
  return q;
}

}  // namespace tmpl
