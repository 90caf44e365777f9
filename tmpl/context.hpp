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
  Srcset,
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
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
// Srcdoc: an iframe's whole document given as markup, which no escaping of a value can make safe.
enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset, MetaContent, Srcdoc };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title, Meta, OtherRaw };

// Deepest nesting of `${` inside JS template literals that the analysis follows.
inline constexpr std::uint8_t kMaxJsBraceDepth = 8;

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
  std::string err;        // the error description, only in State::Error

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
