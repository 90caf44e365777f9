/*
 * Turns a value's text into text that fits the place in a page where it is written: HTML, an
 * unquoted attribute, a URL, a srcset, JavaScript or CSS. applyChain runs a list of escapers,
 * feeding the output of each to the next, and hands single steps to escape(), which picks the
 * routine. Escapers rewrite bytes through tables built at compile time; filters pass a value or
 * put a fixed marker in its place. Output is appended to the caller's string, so what it already
 * holds must survive, even when a filter undoes its own writing. The jsValue functions write
 * numbers, booleans and null without a chain.
 */
#include "tmpl/escapers.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tmpl/context.hpp"

namespace tmpl {

namespace {

// One replacement per byte; an empty entry keeps the byte.
using Replacements = std::array<std::string_view, 256>;

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Plain ASCII ranges, independent of the locale; bytes from 0x80 up are not alphanumeric.
constexpr bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Vertical tab is left out, since CSS does not count it as white space.
constexpr bool isCssSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
constexpr bool isHtmlSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// "%xx" for every byte, and "\u00xx" for every control byte, as storage the tables can point into.
struct Pct {
  // Three bytes without a terminating NUL, so readers must pass the length 3 themselves.
  char s[3];
};
// The high four bits give the first digit and the low four the second: byte 0x3A becomes "%3a".
constexpr std::array<Pct, 256> makePct() {
  std::array<Pct, 256> a{};
  for (int i = 0; i < 256; ++i) a[i] = {{'%', kHexDigits[i >> 4], kHexDigits[i & 15]}};
  return a;
}
constexpr std::array<Pct, 256> kPct = makePct();

// Six bytes, again without a terminating NUL.
struct JsCtl {
  char s[6];
};
constexpr std::array<JsCtl, 32> makeJsCtl() {
  std::array<JsCtl, 32> a{};
  for (int i = 0; i < 32; ++i) a[i] = {{'\\', 'u', '0', '0', kHexDigits[i >> 4], kHexDigits[i & 15]}};
  return a;
}
constexpr std::array<JsCtl, 32> kJsCtl = makeJsCtl();

// Bytes from 0x80 up have no entry, so UTF-8 sequences pass through unchanged. A NUL becomes the
// three UTF-8 bytes of U+FFFD. If a byte is added here, htmlInert and urlNormHtml must be checked
// against it, as both rely on this exact set.
constexpr Replacements makeHtml() {
  Replacements t{};
  t[0] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}
constexpr Replacements kHtml = makeHtml();

// Extends the Html table for values without quotes, where white space or `>` would end the value
// and let the rest be read as further attributes or text.
constexpr Replacements makeNospace() {
  Replacements t = makeHtml();
  t[0] = "&#xfffd;";
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['='] = "&#61;";
  t['`'] = "&#96;";
  return t;
}
constexpr Replacements kNospace = makeNospace();

// Selects the literal the text goes into: a quoted string, a template literal or a regular
// expression.
enum class JsFlavor { Str, Tmpl, Regexp };

constexpr Replacements makeJs(JsFlavor flavor) {
  Replacements t{};
  for (int i = 0; i < 32; ++i) t[i] = std::string_view(kJsCtl[i].s, 6);
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['\\'] = "\\\\";
  t['"'] = "\\u0022";
  t['\''] = "\\u0027";
  t['`'] = "\\u0060";
  t['&'] = "\\u0026";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  // An unescaped `${` would open a substitution and run the text after it as code.
  if (flavor == JsFlavor::Tmpl) {
    t['$'] = "\\u0024";
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
  }
  // Escaping the metacharacters makes the value match itself: "a.b" becomes "a\.b", which does not
  // match "axb". The `+` and `/` entries shared with strings do the same job here.
  if (flavor == JsFlavor::Regexp) {
    t['$'] = "\\$";
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['?'] = "\\?";
    t['['] = "\\[";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
  }
  return t;
}
constexpr Replacements kJsStr = makeJs(JsFlavor::Str);
constexpr Replacements kJsTmpl = makeJs(JsFlavor::Tmpl);
constexpr Replacements kJsRegexp = makeJs(JsFlavor::Regexp);

// The hex escapes carry no terminator, because whether one is needed depends on the next byte;
// cssEscape adds it. The doubled backslash is the one entry that is not a hex escape.
constexpr Replacements makeCss() {
  Replacements t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}
constexpr Replacements kCss = makeCss();

using base::ascii::ByteSet;
// The starting set is the characters a URL never needs to encode; `extra` adds the delimiters that
// one use leaves intact. The cast matters because char may be signed and would give a negative
// index.
constexpr ByteSet makeUrlKeep(std::string_view extra) {
  ByteSet keep = base::ascii::alphanumericAnd("-._~");
  for (char c : extra) keep[static_cast<unsigned char>(c)] = true;
  return keep;
}
// Keeps the delimiters that give a URL its structure, but not quotes or parentheses. `%` is
// missing on purpose from these sets: percentEscape decides about it by looking at the bytes that
// follow.
constexpr ByteSet kUrlNormKeep = makeUrlKeep("!#$&*+,/:;=?@[]");
// Differs from kUrlNormKeep only in lacking `&`, which therefore becomes %26.
constexpr ByteSet kCssUrlNormKeep = makeUrlKeep("!#$*+,/:;=?@[]");
// Lacks the comma, which separates candidates in a srcset: "a,b.png" becomes "a%2cb.png" and stays
// one URL.
constexpr ByteSet kSrcsetUrlKeep = makeUrlKeep("!#$&*+/:;=?@[]");
// Keeps no delimiter, so `&`, `=` and `#` in a value cannot start another parameter or end the
// query.
constexpr ByteSet kUrlQueryKeep = makeUrlKeep("");

// `run` marks the start of the bytes not yet copied. They are appended in one go when a byte needs
// replacing, and once more at the end, so text that needs no change costs a single append.
void applyTable(const Replacements& table, std::string_view in, std::string& out) {
  const char* run = in.data();
  const char* end = in.data() + in.size();
  for (const char* p = run; p != end; ++p) {
    const std::string_view r = table[static_cast<unsigned char>(*p)];
    if (!r.empty()) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(r);
      run = p + 1;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// JS string bodies: the ASCII table, plus U+2028/U+2029 and invalid bytes, which JS cannot take raw.
void jsEscape(const Replacements& table, std::string_view in, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      const std::string_view r = table[c];
      if (r.empty()) continue;
      out.append(in.data() + run, i - run);
      out.append(r);
      run = i + 1;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced, and
    // decoding resumes at the next one.
    const std::size_t len = base::utf8SequenceLength(in.substr(i));
    if (len == 0) {
      out.append(in.data() + run, i - run);
      out.append("\\ufffd");
      run = i + 1;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so the first two bytes are tested before the
    // third picks the escape.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(in[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(in[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        out.append(in.data() + run, i - run);
        out.append(last == 0xA8 ? "\\u2028" : "\\u2029");
        run = i + 3;
      }
    }
    // With the loop's own increment this moves past the whole sequence, which after a replacement
    // is exactly where `run` points.
    i += len - 1;
  }
  out.append(in.data() + run, in.size() - run);
}

// An empty value is replaced by kUnsafe because nothing after an unquoted `=` would let the
// browser take the following text as the value: in `a= b=c` the value of a is "b=c".
void nospaceEscape(std::string_view in, std::string& out) {
  if (in.empty()) {
    out.append(kUnsafe);
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    const std::string_view r = kNospace[c];
    if (!r.empty()) {
      out.append(in.data() + run, i - run);
      out.append(r);
      run = i + 1;
      continue;
    }
    // U+FDD0-U+FDEF (EF B7 90-AF) and U+FFF0-U+FFFF (EF BF B0-BF) are written as character references.
    if (c != 0xEF || i + 2 >= in.size()) continue;
    const auto b1 = static_cast<unsigned char>(in[i + 1]);
    const auto b2 = static_cast<unsigned char>(in[i + 2]);
    unsigned cp = 0;
    // At most one of the two tests holds, and 0 means neither did. For EF BF BE, cp is 0xFFF0 +
    // 0x0E = 0xFFFE, written as "&#xfffe;" by the four-digit loop below.
    if (b1 == 0xB7 && b2 >= 0x90 && b2 <= 0xAF) cp = 0xFDD0 + (b2 - 0x90);
    if (b1 == 0xBF && b2 >= 0xB0 && b2 <= 0xBF) cp = 0xFFF0 + (b2 - 0xB0);
    if (cp == 0) continue;
    out.append(in.data() + run, i - run);
    out.append("&#x");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(cp >> shift) & 15]);
    out.push_back(';');
    run = i + 3;
    i += 2;
  }
  out.append(in.data() + run, in.size() - run);
}

// With keepEscapes a `%` followed by two hex digits is left alone, so text that is already encoded
// is not encoded twice; any other `%` becomes %25. For example "5% a%2f" gives "5%25%20a%2f".
// Without it every `%` is encoded. Non-ASCII text is encoded byte by byte, so "é" in UTF-8 becomes
// "%c3%a9".
void percentEscape(const ByteSet& keep, bool keepEscapes, std::string_view in, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (keep[c]) continue;
    if (c == '%' && keepEscapes && i + 2 < in.size() && base::ascii::isHexDigit(in[i + 1]) &&
        base::ascii::isHexDigit(in[i + 2])) {
      continue;
    }
    out.append(in.data() + run, i - run);
    out.append(kPct[c].s, 3);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

// urlNorm followed by the Html escaper in one pass: of urlNorm's output only `&` and `+` need it.
void urlNormHtml(std::string_view in, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::string_view r;
    // `&` and `+` are tested first because kUrlNormKeep contains both and would pass them raw. The
    // remaining cases must stay in step with percentEscape, or a fused chain would write something
    // else than the two steps run separately.
    if (c == '&') {
      r = "&amp;";
    } else if (c == '+') {
      r = "&#43;";
    } else if (kUrlNormKeep[c] || (c == '%' && i + 2 < in.size() && base::ascii::isHexDigit(in[i + 1]) &&
                                   base::ascii::isHexDigit(in[i + 2]))) {
      continue;
    } else {
      r = std::string_view(kPct[c].s, 3);
    }
    out.append(in.data() + run, i - run);
    out.append(r);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

// Only `a` is folded, so `lowerB` must already be lowercase.
bool equalsFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// Returns `in` itself or a literal, never new text; srcsetPart detects a refusal by comparing data
// pointers. Text without a colon, or with a `/` before the first one as in "a/b:c", has no scheme
// and passes. Otherwise what precedes the colon must be a listed scheme, so "javascript:x" is
// replaced, and so is "?t=1:2", whose "?t=1" is no listed scheme. The replacement starts with `#`,
// so as a whole URL it names only a fragment of the current page.
std::string_view urlFilterView(std::string_view in) {
  const std::size_t colon = in.find(':');
  if (colon == std::string_view::npos) return in;
  const std::string_view scheme = in.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return in;
  // http(s), and the schemes whose address names a phone number, a place or a user: nothing is run or
  // fetched.
  for (std::string_view allowed :
       {"http", "https", "mailto", "tel", "sms", "geo", "skype", "callto", "facetime"}) {
    if (equalsFold(scheme, allowed)) return in;
  }
  return "#ZunsafeZ";
}

// Whether `in`, read as the start of a <meta http-equiv=refresh> content, could begin its delay: a refresh
// needs one at the start, so a value that cannot begin it leaves the content no refresh, whatever follows.
bool mayBeginRefreshDelay(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size() && isHtmlSpace(static_cast<unsigned char>(in[i]))) ++i;
  return i < in.size() && ((in[i] >= '0' && in[i] <= '9') || in[i] == '.');
}

// Refuses text that could start a refresh delay and text that holds "url", optional white space
// and `=`, in any case and at any position. "see URL = x" is refused, and so is "curl=1", since no
// word boundary is required.
std::string_view metaFilterView(std::string_view in) {
  if (mayBeginRefreshDelay(in)) return kUnsafe;
  for (std::size_t i = 0; i + 3 <= in.size(); ++i) {
    if (!equalsFold(in.substr(i, 3), "url")) continue;
    std::size_t j = i + 3;
    while (j < in.size() && isHtmlSpace(static_cast<unsigned char>(in[j]))) ++j;
    if (j < in.size() && in[j] == '=') return kUnsafe;
  }
  return in;
}

// Accepts a non-empty ASCII alphanumeric name whose attribute is plain in every respect, and
// writes it in lowercase. "Title" gives "title"; "onclick" (a script), "href" (a URL) and "type"
// (unsafeAsName) give kUnsafe, as does any name with a hyphen or colon.
void nameFilter(std::string_view in, std::string& out) {
  bool ok = !in.empty();
  for (char c : in) ok = ok && isAsciiAlnum(static_cast<unsigned char>(c));
  if (ok) {
    // `out` may already hold text, so only the part from `start` on is classified, and resize()
    // removes just that part on refusal.
    const std::size_t start = out.size();
    for (char c : in) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    // The element is not known here, but the names with a special meaning on one element, such as
    // "content" and "values", are all marked unsafeAsName without it.
    const AttrClass cls = classifyAttr(std::string_view(out).substr(start), Element::None);
    if (cls.kind == AttrKind::None && !cls.unsafeAsName) return;
    out.resize(start);
  }
  out.append(kUnsafe);
}

// A srcset descriptor: a width or density ("100w", "1.5x"); anything else could carry markup or script.
bool isSrcsetDescriptor(std::string_view s) {
  // Empty text passes, which srcsetPart needs for a candidate without a descriptor. The
  // SrcsetDescriptor case of escape() tests for emptiness itself.
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(isHtmlSpace(u) || isAsciiAlnum(u) || c == '.')) return false;
  }
  return true;
}

// Cuts a candidate into leading white space, the URL up to the next white space, and the rest as
// descriptor. For " a.png 2x" these are " ", "a.png" and " 2x". If either the URL or the
// descriptor is refused, the marker replaces the whole candidate.
void srcsetPart(std::string_view part, std::string& out) {
  std::size_t j = 0;
  while (j < part.size() && isHtmlSpace(static_cast<unsigned char>(part[j]))) ++j;
  std::size_t k = j;
  while (k < part.size() && !isHtmlSpace(static_cast<unsigned char>(part[k]))) ++k;
  const std::string_view url = part.substr(j, k - j);
  const std::string_view descriptor = part.substr(k);
  if (urlFilterView(url).data() != url.data() || !isSrcsetDescriptor(descriptor)) {
    out.append("#ZunsafeZ");
    return;
  }
  out.append(part.substr(0, j));
  // The set used here keeps commas, but the caller has split at each comma, so the URL holds none.
  percentEscape(kUrlNormKeep, true, url, out);
  out.append(descriptor);
}

// Candidates are judged one by one, so a bad one does not take the others with it: "a.png 1x,
// javascript:x 2x" becomes "a.png 1x,#ZunsafeZ". Empty input is one empty part and writes nothing.
void srcsetFilter(std::string_view in, std::string& out) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = in.find(',', start);
    srcsetPart(in.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start),
               out);
    if (comma == std::string_view::npos) return;
    out.push_back(',');
    start = comma + 1;
  }
}

// "a<b" becomes "a\3c b": without the space, the b would be read as a third hex digit. "(x"
// becomes "\28x", since x is no hex digit. A replacement at the very end also gets a space,
// because the text that follows the value is not known here.
void cssEscape(std::string_view in, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    const std::string_view r = kCss[c];
    if (r.empty()) continue;
    out.append(in.data() + run, i - run);
    out.append(r);
    run = i + 1;
    // A hex escape swallows a following hex digit or one white space; the added space ends it.
    if (c != '\\' && (i + 1 == in.size() || base::ascii::isHexDigit(in[i + 1]) ||
                      isCssSpace(static_cast<unsigned char>(in[i + 1])))) {
      out.push_back(' ');
    }
  }
  out.append(in.data() + run, in.size() - run);
}

// Whether the ASCII word characters of `s`, run together and lowercased, contain `pattern`. Hyphens are
// skipped so that "-moz-binding" reads as "mozbinding".
bool nameCharsContain(std::string_view s, std::string_view pattern) {
  const auto isNameChar = [](unsigned char c) { return isAsciiAlnum(c) || c == '_'; };
  for (std::size_t start = 0; start < s.size(); ++start) {
    if (!isNameChar(static_cast<unsigned char>(s[start]))) continue;
    std::size_t matched = 0;
    for (std::size_t i = start; i < s.size() && matched < pattern.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      // Skips any byte that is not a word character, not just hyphens, so "exp ression" counts as
      // "expression" too. An underscore is a word character and breaks a match.
      if (!isNameChar(c)) continue;
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(pattern[matched])) break;
      ++matched;
    }
    if (matched == pattern.size()) return true;
  }
  return false;
}

// The CSS colour functions a value may call: their arguments are numbers, and never a URL or a script.
constexpr std::string_view kCssColourFunctions[] = {"rgb", "rgba", "hsl",   "hsla",  "hwb",
                                                    "lab", "lch",  "oklab", "oklch", "color"};

// When `decoded[open]` is the `(` of a colour function whose arguments hold only numbers, units, colour
// space names, `%`, `.`, `,`, `/`, `+`, `-` and spaces: the position of its `)`; else npos.
std::size_t colourFunctionEnd(std::string_view decoded, std::size_t open) {
  // Walks back over the whole identifier before the parenthesis, so that "my-rgb(" is looked up as
  // "my-rgb" and not taken for "rgb".
  std::size_t start = open;
  while (start > 0 &&
         (isAsciiAlnum(static_cast<unsigned char>(decoded[start - 1])) || decoded[start - 1] == '-')) {
    --start;
  }
  bool known = false;
  for (std::string_view f : kCssColourFunctions)
    known = known || equalsFold(decoded.substr(start, open - start), f);
  if (!known) return std::string_view::npos;
  for (std::size_t i = open + 1; i < decoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(decoded[i]);
    if (c == ')') return i;
    // A nested `(` is not in this list, so calls inside the arguments, such as calc(), make the
    // whole function unacceptable.
    if (!(isAsciiAlnum(c) || isCssSpace(c) || c == '%' || c == '.' || c == ',' || c == '/' || c == '+' ||
          c == '-')) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;  // unclosed: the function would take in the text after the value
}

// Expects text whose CSS escapes are already decoded, since an escape could hide any of the
// characters tested. A parenthesis is accepted only as part of a colour function: "rgb(0 0 0 /
// 50%)" passes although `/` is refused elsewhere, while "url(x)" fails.
bool cssValueIsSafe(std::string_view decoded) {
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '(') {
      const std::size_t close = colourFunctionEnd(decoded, i);
      if (close == std::string_view::npos) return false;
      // The argument check allows single hyphens for negative numbers, so a doubled one is looked
      // for here. Reading k + 1 stays in range because k stops before `close`.
      for (std::size_t k = i; k < close; ++k) {
        if (decoded[k] == '-' && decoded[k + 1] == '-') return false;
      }
      // Resumes after the `)`, which the switch below would refuse.
      i = close;
      continue;
    }
    switch (decoded[i]) {
      case '\0':
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
      case '&':  // in the <style> of an <svg> the browser decodes character references before CSS reads them
        return false;
      case '-':
        if (i + 1 < decoded.size() && decoded[i + 1] == '-') return false;
        break;
      default:
        break;
    }
  }
  // Runs over the whole text, because these words can be spread over several of the pieces the
  // loop looked at one at a time.
  return !nameCharsContain(decoded, "expression") && !nameCharsContain(decoded, "mozbinding");
}

// Writes the decoded text, so that what was checked is exactly what the browser gets.
// "\65xpression" decodes to "expression" and is refused. Without a backslash the input is its own
// decoded form and can be checked without a copy; otherwise it is decoded straight into `out` and
// cut off again on refusal.
void cssValue(std::string_view in, std::string& out) {
  if (in.find('\\') == std::string_view::npos) {
    out.append(cssValueIsSafe(in) ? in : kUnsafe);
    return;
  }
  const std::size_t start = out.size();
  cssDecode(in, out);
  if (!cssValueIsSafe(std::string_view(out).substr(start))) {
    out.resize(start);
    out.append(kUnsafe);
  }
}

// "a:b" becomes "a%3ab". With no raw colon the value cannot turn itself, or the literal text
// before it, into a scheme.
void urlNoColon(std::string_view in, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = in.find(':'); i != std::string_view::npos; i = in.find(':', i + 1)) {
    out.append(in.data() + run, i - run);
    out.append("%3a");
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

// Forces the value to start a path, query or fragment: "x" becomes "/x", while "?q" and empty text
// stay as they are.
void urlAfterHost(std::string_view in, std::string& out) {
  // Any other first byte would extend the host, also when percent-encoded ("%2eevil.example").
  if (!in.empty() && in.front() != '/' && in.front() != '?' && in.front() != '#') out.push_back('/');
  out.append(in);
}

// For a value that follows a single literal `/`. Only its first byte can complete a `//`, so only
// that one is encoded: "/x" becomes "%2fx". A backslash gets the same treatment because browsers
// read it as a slash in web addresses.
void urlPathStart(std::string_view in, std::string& out) {
  if (in.empty()) {
    out.append(kUnsafe);  // else a `/` after the action would make `//`
    return;
  }
  if (in.front() == '/' || in.front() == '\\') {
    out.append(kPct[static_cast<unsigned char>(in.front())].s, 3);
    in.remove_prefix(1);
  }
  out.append(in);
}

// Allows ASCII letters, digits, `-`, `.` and `:`, so "localhost:8080" passes, while `@` or `/`
// causes refusal. Empty text is refused too, as the text after the action could then become the
// host.
std::string_view urlHostView(std::string_view in) {
  bool ok = !in.empty();
  for (char c : in) {
    const auto u = static_cast<unsigned char>(c);
    ok = ok && (isAsciiAlnum(u) || c == '-' || c == '.' || c == ':');
  }
  return ok ? in : kUnsafe;
}

// What a filter makes of `in` (`in` itself or a fixed replacement, never a copy); nullopt when `e` is no
// filter.
std::optional<std::string_view> filterView(Escaper e, std::string_view in) {
  switch (e) {
    case Escaper::UrlFilter:
      return urlFilterView(in);
    case Escaper::MetaFilter:
      return metaFilterView(in);
    case Escaper::UrlHost:
      return urlHostView(in);
    // NameFilter and SrcsetFilter end up here despite their names: they build new text, which a
    // view of the input cannot express.
    default:
      return std::nullopt;
  }
}

// The escapers whose output holds no byte that Html would change.
bool htmlInert(Escaper e) {
  return e == Escaper::JsStr || e == Escaper::JsTmpl || e == Escaper::JsRegexp || e == Escaper::CssEsc ||
         e == Escaper::UrlQuery;
}

}  // namespace

// Appends `in` with its CSS escapes resolved; the text between escapes is copied in runs. An
// escape takes up to six hex digits and one white space after them, so "\3c b" gives "<b".
void cssDecode(std::string_view in, std::string& out) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      ++i;
      continue;
    }
    out.append(in.data() + run, i - run);
    std::size_t j = i + 1;
    if (j == in.size()) {
      out.push_back('\\');  // a lone backslash stays, so that a later check still sees it
      run = i = j;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t k = j;
    while (k < in.size() && k - j < 6 && base::ascii::isHexDigit(in[k])) {
      const char h = in[k];
      // Digits sort before letters in ASCII, so a hex digit above '9' is a letter, and setting bit
      // 0x20 lowercases it.
      cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      ++k;
    }
    if (k > j) {
      // The white space ends the escape and belongs to it, so it is dropped; CR LF counts as one.
      if (k < in.size() && isCssSpace(static_cast<unsigned char>(in[k]))) {
        k += (in[k] == '\r' && k + 1 < in.size() && in[k + 1] == '\n') ? 2 : 1;
      }
      base::appendUtf8(cp == 0 ? 0xFFFD : cp, out);  // an escaped NUL reads as U+FFFD
      run = i = k;
      continue;
    }
    out.push_back(in[j]);  // any other escaped character means itself
    run = i = j + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

// Appends to `out`, which must not be the storage behind `in`, since growing it could move the
// bytes being read. The switch has no default label, so a compiler can warn when a new Escaper
// lacks a case.
void escape(Escaper e, std::string_view in, std::string& out) {
  switch (e) {
    case Escaper::Html:
      applyTable(kHtml, in, out);
      return;
    case Escaper::Nospace:
      nospaceEscape(in, out);
      return;
    case Escaper::NameFilter:
      nameFilter(in, out);
      return;
    case Escaper::UrlFilter:
    case Escaper::MetaFilter:
    case Escaper::UrlHost:
      // The dereference relies on filterView returning a value for exactly the three cases above;
      // the two switches must be changed together.
      out.append(*filterView(e, in));
      return;
    case Escaper::UrlNoColon:
      urlNoColon(in, out);
      return;
    case Escaper::UrlPathStart:
      urlPathStart(in, out);
      return;
    case Escaper::UrlAfterHost:
      urlAfterHost(in, out);
      return;
    case Escaper::UrlNorm:
      percentEscape(kUrlNormKeep, true, in, out);
      return;
    case Escaper::CssUrlNorm:
      percentEscape(kCssUrlNormKeep, true, in, out);
      return;
    case Escaper::UrlQuery:
      percentEscape(kUrlQueryKeep, false, in, out);
      return;
    case Escaper::SrcsetFilter:
      srcsetFilter(in, out);
      return;
    case Escaper::SrcsetUrl:
      percentEscape(kSrcsetUrlKeep, true, in, out);
      return;
    case Escaper::SrcsetDescriptor:
      out.append(isSrcsetDescriptor(in) && !in.empty() ? in : kUnsafe);
      return;
    case Escaper::JsStr:
      jsEscape(kJsStr, in, out);
      return;
    case Escaper::JsTmpl:
      jsEscape(kJsTmpl, in, out);
      return;
    case Escaper::JsRegexp:
      if (in.empty()) {
        out.append("(?:)");  // an empty literal would read as `//`, a line comment
        return;
      }
      jsEscape(kJsRegexp, in, out);
      return;
    // Writes a complete string literal with its own quotes, while JsStr escapes only the inside of
    // one.
    case Escaper::JsVal:
      out.push_back('"');
      jsEscape(kJsStr, in, out);
      out.push_back('"');
      return;
    case Escaper::CssEsc:
      cssEscape(in, out);
      return;
    case Escaper::CssValue:
      cssValue(in, out);
      return;
  }
  out.append(kUnsafe);  // fail closed on a value outside the enum
}

// Gives the same text as running the steps one after another, but with fewer copies. For
// UrlFilter, UrlNorm, Html the filter only changes the view, and the other two are fused and write
// straight to `out`, so no buffer is used. An empty chain appends `in` unchanged.
void applyChain(std::span<const Escaper> chain, std::string_view in, std::string& out) {
  std::string_view current = in;
  // Two buffers are enough: `current` may point into one of them while the next step fills the
  // other.
  std::string buffers[2];
  int spare = 0;
  std::size_t k = 0;
  while (k < chain.size()) {
    const Escaper e = chain[k];
    if (const auto filtered = filterView(e, current)) {
      current = *filtered;
      ++k;
      continue;
    }
    // Html directly after one of these escapers needs no pass of its own. For the inert ones it
    // would change nothing, for JsVal only the two outer quotes, and for UrlNorm urlNormHtml does
    // both at once.
    const bool fuseHtml = k + 1 < chain.size() && chain[k + 1] == Escaper::Html &&
                          (htmlInert(e) || e == Escaper::JsVal || e == Escaper::UrlNorm);
    const std::size_t step = fuseHtml ? 2 : 1;
    const bool last = k + step == chain.size();
    std::string& target = last ? out : buffers[spare];
    if (!last) target.clear();
    if (fuseHtml && e == Escaper::JsVal) {
      target.append("&#34;");
      jsEscape(kJsStr, current, target);
      target.append("&#34;");
    } else if (fuseHtml && e == Escaper::UrlNorm) {
      urlNormHtml(current, target);
    } else {
      escape(e, current, target);
    }
    if (last) return;
    current = target;
    // Switches to the other buffer, because clearing the one just filled would destroy the text
    // `current` refers to.
    spare ^= 1;
    k += step;
  }
  // Reached when the chain is empty or ends in a filter, whose result is so far only a view.
  out.append(current);
}

// The spaces keep the number from merging with its neighbours: -1 after `x-` gives `x- -1 `, where
// `x--1` would be read as a decrement. The longest value, the minimum of int64_t, takes 20
// characters, so the buffer suffices and the conversion cannot fail.
void jsValueInt(std::int64_t v, std::string& out) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.push_back(' ');
  out.append(buf, res.ptr);
  out.push_back(' ');
}

// Spaced for the same reason: `return` followed directly by `true` would be one identifier.
void jsValueBool(bool v, std::string& out) { out.append(v ? " true " : " false "); }

void jsValueNil(std::string& out) { out.append(" null "); }

}  // namespace tmpl
