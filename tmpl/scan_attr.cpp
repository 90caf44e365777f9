// Attribute values: where they end, how their character references decode before the value's own language
// reads them, and the plain, URL and <meta content> values. It follows the HTML Living Standard: the
// attribute value states (13.2.5.36-13.2.5.38), the character reference states (13.2.5.72-13.2.5.80, with
// the "historical reasons" rule that a legacy name without `;` followed by `=` is not decoded in an
// attribute), and the <script type> values that make a body script (the JavaScript MIME type essence
// match, 4.12.1).
#include "tmpl/scanner.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tmpl::scan {

namespace {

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

// What a <script type> value makes the body: script (an empty type is script to browsers too), the JSON of an
// import map or speculation rules, or data (None).
Element scriptBodyOf(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && isHtmlSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isHtmlSpace(value.back())) value.remove_suffix(1);
  if (value.empty()) return Element::Script;
  const std::string lower = base::ascii::lower(value);
  if (lower == "importmap" || lower == "speculationrules") return Element::ScriptJson;
  for (std::string_view mime : kJsMimeTypes) {
    if (lower == mime) return Element::Script;
  }
  return Element::None;
}

// The named references decoded in attribute values; 0 for any other name.
char basicEntity(std::string_view name) {
  // Every named reference that stands for one ASCII character: these are the ones that can change how a URL,
  // a script or a style sheet reads (a `:` that makes a scheme, a TAB that a URL parser drops, a quote).
  struct Named {
    std::string_view name;
    char c;
  };
  static constexpr Named kNamed[] = {{"Tab", '\t'},         {"NewLine", '\n'},
                                     {"excl", '!'},         {"quot", '"'},
                                     {"QUOT", '"'},         {"num", '#'},
                                     {"dollar", '$'},       {"percnt", '%'},
                                     {"amp", '&'},          {"AMP", '&'},
                                     {"apos", '\''},        {"lpar", '('},
                                     {"rpar", ')'},         {"ast", '*'},
                                     {"midast", '*'},       {"plus", '+'},
                                     {"comma", ','},        {"period", '.'},
                                     {"sol", '/'},          {"colon", ':'},
                                     {"semi", ';'},         {"lt", '<'},
                                     {"LT", '<'},           {"equals", '='},
                                     {"gt", '>'},           {"GT", '>'},
                                     {"quest", '?'},        {"commat", '@'},
                                     {"lsqb", '['},         {"lbrack", '['},
                                     {"bsol", '\\'},        {"rsqb", ']'},
                                     {"rbrack", ']'},       {"Hat", '^'},
                                     {"lowbar", '_'},       {"UnderBar", '_'},
                                     {"grave", '`'},        {"DiacriticalGrave", '`'},
                                     {"lcub", '{'},         {"lbrace", '{'},
                                     {"verbar", '|'},       {"vert", '|'},
                                     {"VerticalLine", '|'}, {"rcub", '}'},
                                     {"rbrace", '}'}};
  for (const Named& n : kNamed) {
    if (n.name == name) return n.c;
  }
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
      while (k < n && (hex ? base::ascii::isHexDigit(raw[k]) : isDigit(raw[k]))) {
        const auto d = static_cast<std::uint32_t>(base::ascii::hexValue(raw[k]));
        cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + d, 0x110000);
        ++k;
      }
      if (k == digits) {
        i = j;
        continue;
      }
      if (k < n && raw[k] == ';') ++k;
      out.append(raw.substr(run, i - run));
      base::appendUtf8(cp == 0 ? 0xFFFD : cp, out);  // a reference to NUL reads as U+FFFD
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

}  // namespace

// The urlPart rule, for URL attribute values and CSS strings.
namespace {

bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }
bool isSlash(char c) { return c == '/' || c == '\\'; }  // a backslash is a slash in http(s) URLs

// The part after the literal scheme `scheme` (any case) and its `:`.
UrlPart partAfterScheme(std::string_view scheme) {
  const std::string lower = base::ascii::lower(scheme);
  if (lower == "http" || lower == "https") return UrlPart::HostStart;
  // Schemes whose address is a phone number, a place or a user name: nothing there is fetched or run.
  for (std::string_view inert : {"mailto", "tel", "sms", "geo", "skype", "callto", "facetime"}) {
    if (lower == inert) return UrlPart::PreQuery;
  }
  return UrlPart::UnsafeScheme;
}

}  // namespace

std::expected<UrlPart, std::string> urlPartAfter(std::string_view s, UrlPart previous, bool spaceSeparates) {
  UrlPart part = previous;
  std::string scheme;  // the literal scheme being read, when this text began the URL
  bool literalScheme = false;
  for (const char c : s) {
    if (c == '\t' || c == '\n' || c == '\r') {
      if (spaceSeparates) part = UrlPart::None;
      continue;  // a URL parser drops them wherever they are
    }
    if (spaceSeparates && isHtmlSpace(c)) {
      part = UrlPart::None;
      continue;
    }
    switch (part) {
      case UrlPart::None:
        if (static_cast<unsigned char>(c) <= 0x20) break;  // leading controls and spaces are skipped
        if (isSlash(c)) {
          part = UrlPart::PathStart;
        } else if (c == '?' || c == '#') {
          part = UrlPart::QueryOrFrag;
        } else if (isAlpha(c)) {
          part = UrlPart::SchemeOpen;
          literalScheme = true;
          scheme.assign(1, c);
        } else {
          part = UrlPart::PreQuery;
        }
        break;
      case UrlPart::SchemeOpen:
        if (isSchemeChar(c)) {
          if (literalScheme) scheme += c;
        } else if (c == ':') {
          if (!literalScheme) {
            return std::unexpected(std::string(
                "\":\" after a value or a split at the start of a URL could make a scheme of them"));
          }
          part = partAfterScheme(scheme);
        } else {
          part = c == '?' || c == '#' ? UrlPart::QueryOrFrag : UrlPart::PreQuery;
        }
        break;
      case UrlPart::PathStart:
        part = isSlash(c)             ? UrlPart::HostStart
               : c == '?' || c == '#' ? UrlPart::QueryOrFrag
                                      : UrlPart::PreQuery;
        break;
      case UrlPart::HostStart:
        if (c == '?' || c == '#') {
          part = UrlPart::QueryOrFrag;
        } else if (!isSlash(c)) {
          part = UrlPart::Authority;  // before the host a URL parser skips any number of `/` and `\`
        }
        break;
      case UrlPart::Authority:
        if (c == '?' || c == '#') part = UrlPart::QueryOrFrag;
        if (isSlash(c)) part = UrlPart::PreQuery;
        break;
      case UrlPart::PreQuery:
      case UrlPart::Unknown:
        if (c == '?' || c == '#') part = UrlPart::QueryOrFrag;
        break;
      case UrlPart::QueryOrFrag:
      case UrlPart::UnsafeScheme:
        break;
    }
  }
  return part;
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
  if (c_.attr == AttrKind::ScriptType) {
    // A value begun in an earlier text is not known here; the body is then read as the JSON of an import
    // map, the strictest reading: its strings are filtered as URLs, and JS-escaped, which is safe as script
    // too.
    element = Element::ScriptJson;
    if (valueStart_) {
      std::string type;
      decodeAttr(text.substr(*valueStart_, i + end - *valueStart_), false, type, error);
      element = scriptBodyOf(type);
    }
  }
  valueStart_.reset();
  const MetaTag meta = c_.meta;
  c_ = Context{};
  c_.state = State::Tag;
  c_.element = element;
  c_.meta = meta;
  if (delim == Delim::SpaceOrTagEnd) return end;
  out_.push_back(rest[end]);
  return end + 1;
}

std::size_t Scanner::attr(std::string_view s) {
  if (c_.delim == Delim::None) {
    fail("cannot scan text in context " + c_.str());
    return s.size();
  }
  if (c_.attr != AttrKind::MetaContent || contentIsPlain(c_.meta)) return s.size();
  // Read as a refresh ("5; url=/next", "0 /next"): a delay, a separator, then the target, a URL with or
  // without "url=". urlPart None: nothing but white space so far; Unknown: a delay (or a value) has begun.
  std::size_t i = 0;
  if (c_.urlPart == UrlPart::None) {
    while (i < s.size() && isHtmlSpace(s[i])) ++i;
    if (i == s.size()) return i;
    if (!isDigit(s[i]) && s[i] != '.') {
      c_.attr = AttrKind::None;  // no refresh: a plain value from here on
      return s.size();
    }
    c_.urlPart = UrlPart::Unknown;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '.')) ++i;
    if (i == s.size()) return i;
    if (!(isHtmlSpace(s[i]) || s[i] == ';' || s[i] == ',')) {
      c_.attr = AttrKind::None;
      c_.urlPart = UrlPart::None;
      return s.size();
    }
    while (i < s.size() && isHtmlSpace(s[i])) ++i;
    if (i < s.size() && (s[i] == ';' || s[i] == ',')) ++i;
    while (i < s.size() && isHtmlSpace(s[i])) ++i;
    if (!startsWithFold(s, i, "url")) {
      c_.state = State::URL;  // a target without "url="
      c_.urlPart = UrlPart::None;
      return i;
    }
  }
  for (; i + 3 <= s.size(); ++i) {
    if (!startsWithFold(s, i, "url")) continue;
    std::size_t j = i + 3;
    while (j < s.size() && isHtmlSpace(s[j])) ++j;
    if (j == s.size() || s[j] != '=') continue;
    ++j;
    while (j < s.size() && isHtmlSpace(s[j])) ++j;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
    c_.state = State::URL;
    c_.attr = AttrKind::URL;  // the "url=" is written: what follows is a plain URL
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
  auto part = urlPartAfter(s, c_.urlPart, c_.attr == AttrKind::UrlList);
  if (!part) {
    fail(std::move(part.error()));
    return s.size();
  }
  c_.urlPart = *part;
  return s.size();
}

std::size_t Scanner::srcset(std::string_view s) {
  if (c_.delim == Delim::None) {
    fail("cannot scan text in context " + c_.str());
    return s.size();
  }
  // Candidates as a browser splits them: optional white space and commas, a URL up to white space (a URL
  // ending in `,` ends its candidate), then a descriptor up to the next `,`.
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (c_.state == State::SrcsetDescriptor) {
    while (i < n && s[i] != ',' && s[i] != '(') ++i;
    if (i == n) return n;
    if (s[i] == '(') {
      fail("\"(\" in a srcset descriptor");
      return n;
    }
    c_.state = State::Srcset;
    c_.urlPart = UrlPart::None;
    return i + 1;
  }
  if (c_.urlPart == UrlPart::None) {
    while (i < n && (isHtmlSpace(s[i]) || s[i] == ',')) ++i;
    if (i == n) return n;
  }
  std::size_t end = i;
  while (end < n && !isHtmlSpace(s[end])) ++end;
  if (c_.urlPart == UrlPart::Unknown) {
    // After a value that began the candidate: only a `,` tells where the next one begins.
    const std::size_t comma = s.find(',', i);
    if (comma == npos) return n;
    c_.urlPart = UrlPart::None;
    return comma + 1;
  }
  auto part = urlPartAfter(s.substr(i, end - i), c_.urlPart, false);
  if (!part) {
    fail(std::move(part.error()));
    return n;
  }
  c_.urlPart = *part;
  if (end == n) return n;
  if (end > i && s[end - 1] == ',') {
    c_.urlPart = UrlPart::None;
  } else {
    c_.state = State::SrcsetDescriptor;
  }
  return end;
}

}  // namespace tmpl::scan
