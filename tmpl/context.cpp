/*
 * Classifies an attribute name into the kind that decides how its value is scanned, and compares
 * and prints contexts. classifyAttr lowercases and trims the name, then tries exact tables before
 * broader rules on name fragments; valueState turns the resulting kind into a scanning state.
 * Context::str builds its text through the name() overloads, which index tables of printed names
 * by enum value. There is no mutable shared state, so the functions depend on no call order.
 */
#include "tmpl/context.hpp"

#include <utility>

namespace tmpl {

namespace {

// Indexed by the enum's numeric value, as are the tables below: the entries must keep the order of
// the declarations in context.hpp. An enumerator inserted in the middle without its name here
// shifts the names of those after it.
constexpr std::string_view kStateNames[] = {
    "Text",        "Tag",        "AttrName",         "AfterName", "BeforeValue",   "Attr",
    "URL",         "Srcset",     "SrcsetDescriptor", "JS",        "JSDqStr",       "JSSqStr",
    "JSTmplLit",   "JSRegexp",   "JSBlockCmt",       "JSLineCmt", "JSHTMLOpenCmt", "JSHTMLCloseCmt",
    "CSS",         "CSSDqStr",   "CSSSqStr",         "CSSDqURL",  "CSSSqURL",      "CSSURL",
    "CSSBlockCmt", "CSSLineCmt", "HTMLComment",      "RCDATA",    "RawText",       "Error"};
constexpr std::string_view kDelimNames[] = {"None", "DoubleQuote", "SingleQuote", "SpaceOrTagEnd"};
constexpr std::string_view kUrlPartNames[] = {"None",      "PreQuery",   "QueryOrFrag",
                                              "Unknown",   "SchemeOpen", "PathStart",
                                              "HostStart", "Authority",  "UnsafeScheme"};
constexpr std::string_view kJsCtxNames[] = {"Regexp", "DivOp", "Unknown"};
constexpr std::string_view kAttrNames[] = {"None",   "Script",      "ScriptType", "Style",   "URL",
                                           "Srcset", "MetaContent", "Srcdoc",     "UrlList", "Animation"};
constexpr std::string_view kElementNames[] = {"None", "Script",   "Style",   "Textarea",  "Title",
                                              "Meta", "OtherRaw", "Animate", "ScriptJson"};

// N is deduced from the array, so the bound follows the table. A value past its end, such as an
// enumerator added without a name, prints as "?" instead of reading beyond the array.
template <std::size_t N, class E>
std::string_view lookup(const std::string_view (&names)[N], E value) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

// Compared with the name after lowercasing and removal of a "data-" or namespace prefix, so
// entries must be lowercase and bare.
constexpr std::string_view kUrlAttrs[] = {
    "action", "archive",  "background", "cite",   "classid", "codebase", "data",   "formaction", "href",
    "icon",   "longdesc", "manifest",   "poster", "profile", "src",      "usemap", "xmlns"};
// These scan as plain attributes (kind None) but set unsafeAsName, so a literal `rel=` takes an
// ordinary value while nameFilter in escapers.cpp refuses "rel" as a name supplied by a value.
constexpr std::string_view kUnsafeAttrs[] = {
    "accept-charset", "async", "challenge", "charset", "content", "crossorigin", "defer", "enctype", "form",
    "formenctype", "formmethod", "formnovalidate", "http-equiv", "keytype", "language", "method",
    "novalidate", "pattern", "rel", "sandbox", "srcdoc", "type", "value",
    // what an SVG animation sets, and the attribute it sets
    "to", "from", "by", "values", "attributename"};
// SVG presentation attributes whose values are CSS, `url(...)` included.
constexpr std::string_view kCssAttrs[] = {"fill",       "stroke",     "clip-path", "mask",  "marker-start",
                                          "marker-mid", "marker-end", "filter",    "cursor"};

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view s) {
  for (std::string_view item : list) {
    if (item == s) return true;
  }
  return false;
}

}  // namespace

// The first matching rule wins, so the order matters: rules for one element, then xmlns, then the
// trimmed name against the tables, then guesses from fragments. For example "xlink:href" trims to
// "href" and is a URL, "data-onclick" trims to "onclick" and is Script, and "title" falls through
// to a plain attribute.
AttrClass classifyAttr(std::string_view rawName, Element element) {
  std::string lower(rawName);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The element-specific kinds match the exact name only: "data-type" on <script> says nothing of its body.
  if (element == Element::Script && lower == "type") return {AttrKind::ScriptType, true};
  if (element == Element::Meta && lower == "content") return {AttrKind::MetaContent, true};
  if (element == Element::Animate &&
      (lower == "to" || lower == "from" || lower == "by" || lower == "values")) {
    return {AttrKind::Animation, true};
  }
  // Tested before the prefix is removed: "xmlns:svg" would otherwise shrink to "svg" and be
  // classed as plain text instead of a URL.
  if (lower == "xmlns" || lower.starts_with("xmlns:")) return {AttrKind::URL, false};
  std::string_view n = lower;
  // One prefix at most is removed, so that "data-src" is judged as "src". After "data-" a colon in
  // the rest of the name stays.
  if (n.starts_with("data-")) {
    n.remove_prefix(5);
  } else if (const auto colon = n.find(':'); colon != std::string_view::npos) {
    n.remove_prefix(colon + 1);
  }
  if (n == "style" || contains(kCssAttrs, n)) return {AttrKind::Style, false};
  if (n == "ping") return {AttrKind::UrlList, false};
  // imagesrcset on <link rel=preload> is a srcset too.
  if (n.ends_with("srcset")) return {AttrKind::Srcset, false};
  if (n == "srcdoc") return {AttrKind::Srcdoc, true};
  if (contains(kUrlAttrs, n)) return {AttrKind::URL, false};
  if (contains(kUnsafeAttrs, n)) return {AttrKind::None, true};
  if (n.starts_with("on")) return {AttrKind::Script, false};
  // Fragment match for names in no table, such as "datasrc". It has to follow the srcset and
  // srcdoc rules, because those names contain "src" as well.
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return {AttrKind::URL, false};
  }
  return {AttrKind::None, false};
}

// UrlList shares the URL state, so only the attr kind tells the two apart. ScriptType,
// MetaContent, Srcdoc and Animation take the default and are scanned as plain attribute text.
State valueState(AttrKind kind) {
  switch (kind) {
    case AttrKind::Script:
      return State::JS;
    case AttrKind::Style:
      return State::CSS;
    case AttrKind::URL:
    case AttrKind::UrlList:
      return State::URL;
    case AttrKind::Srcset:
      return State::Srcset;
    default:
      return State::Attr;
  }
}

std::string_view name(State s) { return lookup(kStateNames, s); }
std::string_view name(Delim d) { return lookup(kDelimNames, d); }
std::string_view name(UrlPart u) { return lookup(kUrlPartNames, u); }
std::string_view name(JsCtx j) { return lookup(kJsCtxNames, j); }
std::string_view name(AttrKind a) { return lookup(kAttrNames, a); }
std::string_view name(Element e) { return lookup(kElementNames, e); }

// Because err is left out, two error contexts that differ only in their description are equal. A
// field added to Context must be added here and in str().
bool Context::operator==(const Context& other) const noexcept {
  if (state != other.state || delim != other.delim || urlPart != other.urlPart || jsCtx != other.jsCtx ||
      braceDepth != other.braceDepth || attr != other.attr || element != other.element ||
      nameOpen != other.nameOpen || refOpen != other.refOpen || cssImport != other.cssImport ||
      cssUrlParens != other.cssUrlParens || meta != other.meta) {
    return false;
  }
  // Both depths are equal by now, so one bound serves both arrays. Entries past braceDepth may
  // hold old counts and must not make two contexts differ; the second bound keeps the index inside
  // the array.
  for (std::uint8_t i = 0; i < braceDepth && i < kMaxJsBraceDepth; ++i) {
    if (braces[i] != other.braces[i]) return false;
  }
  return true;
}

// Since the text serves as a cache key, each field that operator== compares has to show up here,
// or two different contexts would share a key. Skipping defaults loses nothing, as a missing field
// means its default. A default context prints "{Text}"; one in JS inside a double-quoted handler
// with two open `${` prints like "{JS delim=DoubleQuote jsBraces=[0,2] attr=Script}".
std::string Context::str() const {
  std::string s = "{";
  s += name(state);
  auto field = [&s](std::string_view key, std::string_view value) {
    s += ' ';
    s += key;
    s += '=';
    s += value;
  };
  if (delim != Delim::None) field("delim", name(delim));
  if (urlPart != UrlPart::None) field("urlPart", name(urlPart));
  if (jsCtx != JsCtx::Regexp) field("jsCtx", name(jsCtx));
  if (braceDepth > 0) {
    s += " jsBraces=[";
    for (std::uint8_t i = 0; i < braceDepth && i < kMaxJsBraceDepth; ++i) {
      if (i > 0) s += ',';
      s += std::to_string(braces[i]);
    }
    s += ']';
  }
  if (attr != AttrKind::None) field("attr", name(attr));
  if (element != Element::None) field("element", name(element));
  if (nameOpen) field("nameOpen", "true");
  if (refOpen) field("refOpen", "true");
  if (cssImport) field("cssImport", "true");
  if (cssUrlParens > 0) field("cssUrlParens", std::to_string(cssUrlParens));
  if (meta.named) field("metaNamed", "true");
  if (meta.mayBePragma) field("metaPragma", "true");
  if (meta.valueInContent) field("metaValue", "true");
  s += '}';
  return s;
}

// The other fields keep their defaults, so contexts made here compare equal whatever their
// descriptions say.
Context errorContext(std::string description) {
  Context c;
  c.state = State::Error;
  c.err = std::move(description);
  return c;
}

}  // namespace tmpl
