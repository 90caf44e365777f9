// The escapers and filters that make a value safe for its context. All are pure and thread-safe; each appends
// its result to `out` and allocates nothing beyond what `out` needs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tmpl {

enum class Escaper : std::uint8_t {
  Html,          // text, RCDATA and quoted attribute values
  Nospace,       // unquoted attribute values
  NameFilter,    // a value used as an attribute name
  UrlFilter,     // rejects URLs whose scheme is not http, https or an inert one (mailto, tel, sms, ...)
  MetaFilter,    // rejects a <meta content> value that could begin a refresh delay or its url=
  UrlNoColon,    // percent-encodes `:`, where it would make what comes before it a scheme
  UrlPathStart,  // percent-encodes a leading `/` or `\\`, after a `/` that must stay a path (empty: rejected)
  UrlHost,       // rejects a value that is not a bare host name (letters, digits, `-`, `.`, a `:port`)
  UrlAfterHost,  // after a literal host: puts a `/` before a value that does not begin with `/`, `?` or `#`
  UrlNorm,       // percent-encodes what may not appear raw in a URL, keeping its structure
  CssUrlNorm,    // as UrlNorm, and also `&`: a URL in a <style> body, where <svg> decodes references
  UrlQuery,      // percent-encodes everything but unreserved bytes, for query and fragment parts
  SrcsetFilter,  // filters and normalises each candidate of a srcset list
  SrcsetUrl,     // as UrlNorm, and also `,`: inside one srcset candidate's URL
  SrcsetDescriptor,  // rejects anything but a width or density descriptor ("2x", "100w")
  JsStr,             // inside a JS string literal
  JsTmpl,            // inside a JS template literal
  JsRegexp,          // inside a JS regular expression literal
  JsVal,             // a JS expression in code: the text form, a quoted string
  CssEsc,            // inside a CSS string or quoted url
  CssValue           // a bare value in CSS code
};

// The text a filter puts in place of a rejected value.
inline constexpr std::string_view kUnsafe = "ZunsafeZ";

// Appends `in` escaped by `e`. For JsVal this is the text form ("\"...\"").
void escape(Escaper e, std::string_view in, std::string& out);

// Appends `in` run through every escaper of `chain` in order (an empty chain copies it). Filters and the
// escapers whose output a later one would leave unchanged cost no intermediate buffer.
void applyChain(std::span<const Escaper> chain, std::string_view in, std::string& out);

// The JS-code forms of the non-text values: " 42 ", " true ", " null ".
void jsValueInt(std::int64_t v, std::string& out);
void jsValueBool(bool v, std::string& out);
void jsValueNil(std::string& out);

// Appends `in` with its CSS escapes (backslash + 1-6 hex digits + one optional white space, or backslash + a
// character) decoded.
void cssDecode(std::string_view in, std::string& out);

}  // namespace tmpl
