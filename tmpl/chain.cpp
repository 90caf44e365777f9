#include "tmpl/chain.hpp"

#include <utility>

namespace tmpl {

namespace {

// The unquoted value that an action right after `=` begins.
Context unquotedValue(const Context& c) {
  Context v = c;
  v.state = valueState(c.attr);
  v.delim = Delim::SpaceOrTagEnd;
  v.jsCtx = JsCtx::Regexp;
  v.urlPart = UrlPart::None;
  return v;
}

// Whether a CSS string in context `c` is read as a URL: in an @import, image-set(), src() or image().
bool cssStringIsUrl(const Context& c) { return c.cssImport || c.cssUrlParens > 0; }

// Whether a JS string in context `c` is an address: every string of an import map or speculation rules.
bool jsStringIsUrl(const Context& c) {
  return c.element == Element::ScriptJson && (c.state == State::JSDqStr || c.state == State::JSSqStr);
}

// Where in a URL (or a refresh) the output of an action leaves the scan.
UrlPart urlPartAfterValue(const Context& c) {
  const bool cssString = c.state == State::CSSDqStr || c.state == State::CSSSqStr;
  if (cssString && !cssStringIsUrl(c)) return c.urlPart;
  const bool url = c.state == State::URL || cssString || jsStringIsUrl(c) || c.state == State::CSSDqURL ||
                   c.state == State::CSSSqURL || c.state == State::CSSURL;
  if (url) {
    if (c.urlPart == UrlPart::None) return UrlPart::SchemeOpen;  // the value could be the start of a scheme
    if (c.urlPart == UrlPart::PathStart) return UrlPart::PreQuery;
    if (c.urlPart == UrlPart::HostStart) return UrlPart::Authority;
    return c.urlPart;
  }
  // A value at a srcset candidate's start may have ended in its URL or in its descriptor; in a refresh it may
  // have begun the delay.
  if (c.state == State::Srcset && c.urlPart == UrlPart::None) return UrlPart::Unknown;
  if (c.state == State::Srcset && c.urlPart == UrlPart::PathStart) return UrlPart::PreQuery;
  if (c.state == State::Srcset && c.urlPart == UrlPart::HostStart) return UrlPart::Authority;
  // A value in a <meta content> before any delay either begins no delay, so the content is no refresh, or is
  // white space, so what follows is read from the start again: the scan stays where it was.
  return c.urlPart;
}

bool isComment(State s) {
  switch (s) {
    case State::HTMLComment:
    case State::JSBlockCmt:
    case State::JSLineCmt:
    case State::JSHTMLOpenCmt:
    case State::JSHTMLCloseCmt:
    case State::CSSBlockCmt:
    case State::CSSLineCmt:
      return true;
    default:
      return false;
  }
}

std::string ambiguousUrl(std::string_view actionText) {
  return std::string(actionText) + " appears in an ambiguous context within a URL";
}

// The chain for a URL: filtered while nothing of it is known, kept from completing a scheme or naming a host
// where the literal part before it could still become one, and escaped per part after that. `partEscaper`
// escapes within the path (UrlNorm, or the escaper of the string the URL is written in).
std::expected<std::vector<Escaper>, std::string> urlChain(UrlPart part, Escaper partEscaper,
                                                          std::string_view actionText) {
  switch (part) {
    case UrlPart::None:
      return std::vector<Escaper>{Escaper::UrlFilter, partEscaper};
    case UrlPart::SchemeOpen:
      return std::vector<Escaper>{Escaper::UrlNoColon, partEscaper};
    case UrlPart::PathStart:
      return std::vector<Escaper>{Escaper::UrlPathStart, partEscaper};
    case UrlPart::PreQuery:
      return std::vector<Escaper>{partEscaper};
    case UrlPart::QueryOrFrag:
      return std::vector<Escaper>{Escaper::UrlQuery};
    case UrlPart::HostStart:
      return std::vector<Escaper>{Escaper::UrlHost};
    case UrlPart::Authority:
      // After a literal host ("https://example.com{{.Path}}"): the value begins the path, query or fragment.
      return std::vector<Escaper>{Escaper::UrlAfterHost, partEscaper};
    case UrlPart::UnsafeScheme:
      return std::unexpected(
          std::string(actionText) +
          " appears in a URL whose scheme is not http, https or one that only names an address");
    case UrlPart::Unknown:
      break;
  }
  return std::unexpected(ambiguousUrl(actionText));
}

std::expected<std::vector<Escaper>, std::string> chainFor(const Context& c, std::string_view actionText) {
  switch (c.state) {
    case State::Text:
    case State::RCDATA:
      return std::vector<Escaper>{Escaper::Html};
    case State::Attr:
      if (c.attr == AttrKind::ScriptType) return std::unexpected("action in the type attribute of <script>");
      // What an SVG animation sets takes the kind of the attribute it animates (an href, a style...).
      if (c.attr == AttrKind::Animation) {
        return std::unexpected("action in the value of an SVG animation is not supported");
      }
      // The browser decodes the attribute and parses it as a document: an escaped "<" is markup again.
      if (c.attr == AttrKind::Srcdoc)
        return std::unexpected("action in the srcdoc attribute is not supported");
      if (c.attr == AttrKind::MetaContent && !contentIsPlain(c.meta)) {
        if (c.urlPart != UrlPart::None) {
          return std::unexpected(
              "action after the delay of a <meta content> refresh, where it may begin its URL");
        }
        return std::vector<Escaper>{Escaper::MetaFilter};
      }
      return std::vector<Escaper>{};
    case State::URL: {
      auto chain = urlChain(c.urlPart, Escaper::UrlNorm, actionText);
      // A refresh target begun without "url=": a value may not supply that prefix either.
      if (chain && c.attr == AttrKind::MetaContent && c.urlPart == UrlPart::None) {
        chain->insert(chain->begin(), Escaper::MetaFilter);
      }
      return chain;
    }
    case State::Srcset:
      if (c.urlPart == UrlPart::None) return std::vector<Escaper>{Escaper::SrcsetFilter};
      // Within one candidate's URL: a `,` or white space from the value would start a candidate of its own.
      return urlChain(c.urlPart, Escaper::SrcsetUrl, actionText);
    case State::SrcsetDescriptor:
      return std::vector<Escaper>{Escaper::SrcsetDescriptor};
    case State::JS:
      // A quoted value in an import map's JSON would be an address that no filter saw.
      if (c.element == Element::ScriptJson) {
        return std::unexpected("action outside a string in an import map or speculation rules script");
      }
      return std::vector<Escaper>{Escaper::JsVal};
    case State::JSDqStr:
    case State::JSSqStr:
      if (jsStringIsUrl(c)) {
        // Percent-encoded first, so that the JSON escapes decode to nothing a URL parser drops or reads as
        // a slash.
        auto chain = urlChain(c.urlPart, Escaper::UrlNorm, actionText);
        if (chain) chain->push_back(Escaper::JsStr);
        return chain;
      }
      return std::vector<Escaper>{Escaper::JsStr};
    case State::JSTmplLit:
    case State::JSRegexp:
      if (c.element == Element::ScriptJson) {
        return std::unexpected("action outside a string in an import map or speculation rules script");
      }
      return std::vector<Escaper>{c.state == State::JSTmplLit ? Escaper::JsTmpl : Escaper::JsRegexp};
    case State::CSS:
      return std::vector<Escaper>{Escaper::CssValue};
    case State::CSSDqStr:
    case State::CSSSqStr:
      if (!cssStringIsUrl(c)) return std::vector<Escaper>{Escaper::CssEsc};
      [[fallthrough]];
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL:
      // Percent-encoded rather than CSS-escaped: a preload scanner reads the URL without undoing CSS escapes
      // (`/\3a` would be `//`), and CSS would turn an escaped TAB back into one that the URL parser drops. In
      // a <style> body, which inside <svg> decodes character references, `&` is encoded too.
      return urlChain(
          c.urlPart,
          c.element == Element::Style && c.delim == Delim::None ? Escaper::CssUrlNorm : Escaper::UrlNorm,
          actionText);
    case State::RawText:
      return std::unexpected(
          "action inside <xmp>, <iframe>, <noembed>, <noframes> or <plaintext> is not supported");
    default:
      break;
  }
  return std::unexpected("no escaping is known for an action in context " + c.str());
}

// The forms a branch end takes when the other branch has gone one step further.
Context normalized(const Context& c) {
  if (c.state == State::BeforeValue) return unquotedValue(c);
  if (c.state == State::AfterName || (c.state == State::AttrName && c.nameOpen)) {
    Context t = c;
    t.state = State::Tag;
    t.attr = AttrKind::None;
    return t;
  }
  return c;
}

std::optional<Context> joinSimple(const Context& a, const Context& b) {
  if (a == b) return a;
  Context x = a;
  x.urlPart = b.urlPart;
  if (x == b) {
    x.urlPart = UrlPart::Unknown;
    return x;
  }
  x = a;
  x.jsCtx = b.jsCtx;
  if (x == b) {
    x.jsCtx = JsCtx::Unknown;
    return x;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ActionPlan, std::string> planAction(const Context& before, std::string_view actionText) {
  if (before.state == State::Error) {
    return std::unexpected(before.err.empty() ? std::string("escaping failed before this action")
                                              : before.err);
  }
  if (before.nameOpen || before.state == State::AttrName) {
    return std::unexpected("action glued to a tag or attribute name");
  }
  if (before.refOpen) {
    return std::unexpected(std::string(actionText) +
                           " follows a character reference without \";\", which its value could complete");
  }
  ActionPlan plan;
  if (before.state == State::Tag || before.state == State::AfterName) {
    // A whole attribute name: its value, if any, is scanned as a plain one.
    plan.chain = {Escaper::NameFilter};
    plan.after.state = State::AttrName;
    plan.after.nameOpen = true;
    plan.after.element = before.element;
    plan.after.meta = before.meta;
    // A name filtered for safety is never http-equiv, but the tag's kind is no longer read from its markup.
    if (before.element == Element::Meta) plan.after.meta.mayBePragma = true;
    return plan;
  }
  const Context c = before.state == State::BeforeValue ? unquotedValue(before) : before;
  if (isComment(c.state)) {
    plan.emitNothing = true;
    plan.after = c;
    return plan;
  }
  auto chain = chainFor(c, actionText);
  if (!chain) return std::unexpected(std::move(chain.error()));
  plan.chain = std::move(*chain);
  if (c.delim == Delim::DoubleQuote || c.delim == Delim::SingleQuote) plan.chain.push_back(Escaper::Html);
  if (c.delim == Delim::SpaceOrTagEnd) plan.chain.push_back(Escaper::Nospace);
  plan.after = c;
  if (c.state == State::JS) plan.after.jsCtx = JsCtx::DivOp;
  plan.after.urlPart = urlPartAfterValue(c);
  if (c.attr == AttrKind::MetaContent && contentIsPlain(c.meta)) plan.after.meta.valueInContent = true;
  return plan;
}

Context join(const Context& original, const Context& other, std::string_view keyword) {
  if (original.state == State::Error) return original;
  if (other.state == State::Error) return other;
  // What either branch made of a <meta> tag holds after both: content stays plain only if it is in each,
  // and a value written into plain content in either forbids a later http-equiv.
  const MetaTag meta{original.meta.named && other.meta.named,
                     original.meta.mayBePragma || other.meta.mayBePragma,
                     original.meta.valueInContent || other.meta.valueInContent};
  Context a = original;
  Context b = other;
  a.meta = meta;
  b.meta = meta;
  if (auto joined = joinSimple(a, b)) return *joined;
  const Context na = normalized(a);
  const Context nb = normalized(b);
  if (auto joined = joinSimple(na, nb)) return *joined;
  // One branch ends just after an attribute name ("{{if .X}} selected{{end}}"), the other between
  // attributes: both go on in the tag, under the stricter rule that no name character may follow.
  if (na.state == State::Tag && nb.state == State::Tag && na.nameOpen != nb.nameOpen) {
    Context x = na;
    x.nameOpen = nb.nameOpen;
    if (x == nb) {
      x.nameOpen = true;
      return x;
    }
  }
  return errorContext("{{" + std::string(keyword) +
                      "}} branches end in different contexts: " + original.str() + ", " + other.str());
}

std::optional<std::string> endOfPageError(const Context& c) {
  if (c.state == State::Error) return c.err;
  if (c.state == State::Text && c.delim == Delim::None && c.element == Element::None && c.braceDepth == 0 &&
      !c.nameOpen) {
    return std::nullopt;
  }
  return "ends in a non-text context: " + c.str();
}

}  // namespace tmpl
