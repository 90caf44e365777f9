// The parser state a browser is in at a point of a template: what the escaping analysis tracks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

enum class State : std::uint8_t {
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  Attr,
  URL,
  Srcset,            // in a srcset candidate's URL (urlPart None: where a candidate may begin)
  SrcsetDescriptor,  // in a srcset candidate's descriptor ("2x", "100w")
  JS,
  JSDqStr,
  JSSqStr,
  JSTmplLit,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  JSHTMLOpenCmt,
  JSHTMLCloseCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  HTMLComment,
  RCDATA,
  RawText,
  Error
};
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
// Where in a URL the scan is, as a URL parser reads it (tabs and line ends dropped, leading controls and
// spaces skipped). The parts past Unknown are the places where a value could change what the URL's literal
// part means: complete a scheme, turn a path into another host, or extend a host.
enum class UrlPart : std::uint8_t {
  None,          // nothing yet: a value here begins the URL
  PreQuery,      // in the path (or an opaque mailto:/tel: part), before any `?` or `#`
  QueryOrFrag,   // after `?` or `#`
  Unknown,       // branches left different parts (also: a <meta content> refresh whose delay has begun)
  SchemeOpen,    // only scheme characters so far: a `:` next would make them a scheme
  PathStart,     // exactly one `/` (or `\`): a value starting with another would name a host
  HostStart,     // after `//` (or `https:`) and before any host character: a value here is the whole host
  Authority,     // in the host part after a host character, where a value could change the host
  UnsafeScheme,  // after a literal scheme other than http, https, mailto and tel (javascript:, data:, ...)
};
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
// Srcdoc: an iframe's whole document given as markup, which no escaping of a value can make safe.
// UrlList: several URLs separated by white space (ping). Animation: the to/from/by/values of an SVG
// animation element, which take the kind of whatever attribute they animate.
enum class AttrKind : std::uint8_t {
  None,
  Script,
  ScriptType,
  Style,
  URL,
  Srcset,
  MetaContent,
  Srcdoc,
  UrlList,
  Animation
};
// Animate: SVG <set>, <animate>, <animateMotion>, <animateTransform>. ScriptJson: a <script> of type
// importmap or speculationrules, whose JSON strings are addresses the browser loads (or imports and runs).
enum class Element : std::uint8_t {
  None,
  Script,
  Style,
  Textarea,
  Title,
  Meta,
  OtherRaw,
  Animate,
  ScriptJson
};

// What the attributes read so far make of the <meta> tag being scanned. A literal name, property, charset or
// itemprop makes it metadata, whose content is a plain value; an http-equiv, or a name a value supplies, may
// make it a pragma (a refresh), whose content keeps the refresh rules. Reset at each tag.
struct MetaTag {
  bool named = false;           // a literal name, property, charset or itemprop attribute
  bool mayBePragma = false;     // an http-equiv attribute, or an attribute name written by a value
  bool valueInContent = false;  // a value was written into a content read as plain: no http-equiv may follow
  bool operator==(const MetaTag&) const = default;
};

// Whether the content of the <meta> tag in `meta` is a plain value rather than a possible refresh.
inline bool contentIsPlain(const MetaTag& meta) { return meta.named && !meta.mayBePragma; }

// Deepest nesting of `${` inside JS template literals that the analysis follows.
inline constexpr std::uint8_t kMaxJsBraceDepth = 8;
// Deepest nesting of parentheses inside a CSS function that takes URL strings (image-set(), src()) that the
// analysis follows; deeper style sheets are refused.
inline constexpr std::uint8_t kMaxCssUrlParens = 16;

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  std::array<std::int32_t, kMaxJsBraceDepth> braces{};  // one `{` count per open `${`
  std::uint8_t braceDepth = 0;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  bool nameOpen = false;  // the last text ended inside a tag or attribute name
  bool refOpen = false;   // the last text ended in a character reference a value could complete (`&#5`)
  // CSS only: in the prelude of an @import, or inside the parentheses of image-set(), src() or image(), where
  // a string is a URL. Elsewhere (content:, custom properties) a CSS string is plain text.
  bool cssImport = false;
  std::uint8_t cssUrlParens = 0;
  MetaTag meta;     // only in a <meta> tag
  std::string err;  // the error description, only in State::Error

  // Compares every field but err, and only the live part of braces.
  bool operator==(const Context& other) const noexcept;
  // "{State field=value ...}" with only the non-default fields; also the cache key of derived copies.
  std::string str() const;
};

// A context in State::Error carrying `description`.
Context errorContext(std::string description);

// How an attribute's value is scanned, and whether the name may be produced by a value.
struct AttrClass {
  AttrKind kind = AttrKind::None;
  bool unsafeAsName =
      false;  // a value-less kind whose name a value may still not supply ("type", "rel", ...)
};
// Classifies the attribute `name` (any case) on the element `element`.
AttrClass classifyAttr(std::string_view name, Element element);

// The state in which a value of an attribute of kind `kind` is scanned.
State valueState(AttrKind kind);

// The printed names of the enum values, as used by Context::str().
std::string_view name(State s);
std::string_view name(Delim d);
std::string_view name(UrlPart u);
std::string_view name(JsCtx j);
std::string_view name(AttrKind a);
std::string_view name(Element e);

}  // namespace tmpl
