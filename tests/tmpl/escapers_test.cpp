// The value escapers byte by byte, written from their published tables, and the filters case by case.

#include "tmpl/escapers.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using tmpl::Escaper;

// Starts from an empty string, so the result holds the output of this one call and nothing from an
// earlier one.
std::string run(Escaper e, std::string_view in) {
  std::string out;
  tmpl::escape(e, in, out);
  return out;
}

// Used in failure messages, where a control byte printed as itself would be unreadable. Byte 10
// gives 0x0a.
std::string hexByte(unsigned b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// How a byte not in a table's list comes out.
enum class Otherwise { Unchanged, PercentEncoded, Unsafe };

// Expected output for one escaper. The test looks a byte up in listed first, then in keptAscii,
// and falls back to otherwise last, so an entry in listed wins over the same byte in keptAscii.
struct ByteTable {
  const char* name;
  Escaper escaper;
  std::map<unsigned char, std::string> listed;  // ASCII bytes with their own output
  std::string keptAscii;  // for Otherwise::PercentEncoded/Unsafe: bytes kept as they are
  Otherwise otherwise;
  // U+2028, U+FDD0, U+FFFF and the invalid byte 0xFF.
  std::string u2028, ufdd0, uffff, invalid;
};
// Shows the table's name in test output in place of its whole contents.
void PrintTo(const ByteTable& t, std::ostream* os) { *os << t.name; }

// These are UTF-8 encodings, written as bytes so that the source file's own encoding plays no
// part. U+2028 is a line separator that JavaScript treats as a line end, U+FDD0 and U+FFFF are
// noncharacters, and 0xFF can't occur anywhere in valid UTF-8.
const std::string kU2028 = "\xE2\x80\xA8";
const std::string kUfdd0 = "\xEF\xB7\x90";
const std::string kUffff = "\xEF\xBF\xBF";
const std::string kInvalid = "\xFF";

// The references are decimal: the double quote is byte 0x22, so it becomes &#34;. NUL has no
// usable reference and turns into the three UTF-8 bytes of U+FFFD.
std::map<unsigned char, std::string> htmlListed() {
  return {{0, "\xEF\xBF\xBD"}, {'"', "&#34;"}, {'&', "&amp;"}, {'\'', "&#39;"},
          {'+', "&#43;"},      {'<', "&lt;"},  {'>', "&gt;"}};
}

// Extends the HTML table for attribute values without quotes. There white space would end the
// value, and = and the backquote are not allowed in it, so they become references too. The entry
// for NUL is overwritten: here it is the reference &#xfffd; instead of the raw character.
std::map<unsigned char, std::string> nospaceListed() {
  auto m = htmlListed();
  m[0] = "&#xfffd;";
  m['\t'] = "&#9;";
  m['\n'] = "&#10;";
  m['\v'] = "&#11;";
  m['\f'] = "&#12;";
  m['\r'] = "&#13;";
  m[' '] = "&#32;";
  m['='] = "&#61;";
  m['`'] = "&#96;";
  return m;
}

std::map<unsigned char, std::string> jsStrListed() {
  std::map<unsigned char, std::string> m;
  for (unsigned b = 0; b < 0x20; ++b) {
    char buf[8];
    // The longest result is six characters plus the terminating NUL, which fits the buffer of 8.
    std::snprintf(buf, sizeof buf, "\\u%04x", b);
    m[static_cast<unsigned char>(b)] = buf;
  }
  m['\t'] = "\\t";
  m['\n'] = "\\n";
  m['\f'] = "\\f";
  m['\r'] = "\\r";
  m['\\'] = "\\\\";
  m['"'] = "\\u0022";
  m['\''] = "\\u0027";
  m['`'] = "\\u0060";
  m['&'] = "\\u0026";
  m['+'] = "\\u002b";
  m['/'] = "\\/";
  m['<'] = "\\u003c";
  m['>'] = "\\u003e";
  return m;
}

// A template literal also gives meaning to ${ and }, so these three bytes are added to the string
// table. Without them a value could open a substitution and be run as an expression.
std::map<unsigned char, std::string> jsTmplListed() {
  auto m = jsStrListed();
  m['$'] = "\\u0024";
  m['{'] = "\\u007b";
  m['}'] = "\\u007d";
  return m;
}

std::map<unsigned char, std::string> jsRegexpListed() {
  auto m = jsStrListed();
  for (char c : std::string("$()*-.?[]^{|}")) m[static_cast<unsigned char>(c)] = std::string("\\") + c;
  return m;
}

// This escaper writes a complete string literal, quotes included. The test feeds it one byte at a
// time, so each listed result is the string escape with a quote on both sides. Bytes that are not
// listed get their quotes in the test body.
std::map<unsigned char, std::string> jsValListed() {
  std::map<unsigned char, std::string> m;
  for (const auto& [b, s] : jsStrListed()) m[b] = "\"" + s + "\"";
  return m;
}

// A hex escape at the end of the value is closed with a space.
std::map<unsigned char, std::string> cssEscListed() {
  // The number is the byte in hex without leading zeros: a colon is 0x3a and gives \3a. The
  // backslash is the exception, as it is doubled, and with no hex digits it needs no closing
  // space.
  return {{0, "\\0 "},    {'\t', "\\9 "}, {'\n', "\\a "},  {'\f', "\\c "}, {'\r', "\\d "},
          {'"', "\\22 "}, {'&', "\\26 "}, {'\'', "\\27 "}, {'(', "\\28 "}, {')', "\\29 "},
          {'+', "\\2b "}, {'/', "\\2f "}, {':', "\\3a "},  {';', "\\3b "}, {'<', "\\3c "},
          {'>', "\\3e "}, {'\\', "\\\\"}, {'{', "\\7b "},  {'}', "\\7d "}};
}

// This filter does not escape. One forbidden byte replaces the entire value with ZunsafeZ, so each
// listed byte maps to that word.
std::map<unsigned char, std::string> cssValueListed() {
  std::map<unsigned char, std::string> m;
  for (char c : std::string("\"'()/;@[\\]`{}<>&")) m[static_cast<unsigned char>(c)] = "ZunsafeZ";
  // NUL is added on its own because a std::string made from a literal stops at the first NUL and
  // could not carry it.
  m[0] = "ZunsafeZ";
  return m;
}

std::map<unsigned char, std::string> nameFilterListed() {
  std::map<unsigned char, std::string> m;
  // Names come out in lower case. The two cases lie 32 apart in ASCII, so A (65) becomes a (97).
  // Capitals are also in kAlnum, but the lookup in listed comes first and this mapping wins.
  for (char c = 'A'; c <= 'Z'; ++c)
    m[static_cast<unsigned char>(c)] = std::string(1, static_cast<char>(c + 32));
  return m;
}

const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::vector<ByteTable> byteTables() {
  return {
      {"html", Escaper::Html, htmlListed(), "", Otherwise::Unchanged, kU2028, kUfdd0, kUffff, kInvalid},
      {"nospace", Escaper::Nospace, nospaceListed(), "", Otherwise::Unchanged, kU2028, "&#xfdd0;", "&#xffff;",
       kInvalid},
      {"urlNorm",
       Escaper::UrlNorm,
       {{'%', "%25"}},
       kAlnum + "-._~!#$&*+,/:;=?@[]",
       Otherwise::PercentEncoded,
       "%e2%80%a8",
       "%ef%b7%90",
       "%ef%bf%bf",
       "%ff"},
      {"urlQuery",
       Escaper::UrlQuery,
       {},
       kAlnum + "-._~",
       Otherwise::PercentEncoded,
       "%e2%80%a8",
       "%ef%b7%90",
       "%ef%bf%bf",
       "%ff"},
      {"jsStr", Escaper::JsStr, jsStrListed(), "", Otherwise::Unchanged, "\\u2028", kUfdd0, kUffff,
       "\\ufffd"},
      {"jsTmpl", Escaper::JsTmpl, jsTmplListed(), "", Otherwise::Unchanged, "\\u2028", kUfdd0, kUffff,
       "\\ufffd"},
      {"jsRegexp", Escaper::JsRegexp, jsRegexpListed(), "", Otherwise::Unchanged, "\\u2028", kUfdd0, kUffff,
       "\\ufffd"},
      {"jsVal", Escaper::JsVal, jsValListed(), "", Otherwise::Unchanged, "\"\\u2028\"", "\"" + kUfdd0 + "\"",
       "\"" + kUffff + "\"", "\"\\ufffd\""},
      {"cssEsc", Escaper::CssEsc, cssEscListed(), "", Otherwise::Unchanged, kU2028, kUfdd0, kUffff, kInvalid},
      {"cssValue", Escaper::CssValue, cssValueListed(), "", Otherwise::Unchanged, kU2028, kUfdd0, kUffff,
       kInvalid},
      {"nameFilter", Escaper::NameFilter, nameFilterListed(), kAlnum, Otherwise::Unsafe, "ZunsafeZ",
       "ZunsafeZ", "ZunsafeZ", "ZunsafeZ"},
  };
}

class EscaperBytes : public testing::TestWithParam<ByteTable> {};

TEST_P(EscaperBytes, EveryAsciiByteAndTheSpecialCharacters) {
  const ByteTable& t = GetParam();
  // Stops at 0x7f because higher bytes are only parts of longer UTF-8 sequences. Those are covered
  // by the four special inputs after the loop.
  for (unsigned b = 0; b < 0x80; ++b) {
    const auto c = static_cast<unsigned char>(b);
    const std::string in(1, static_cast<char>(c));
    std::string expected;
    // The order of these branches is the precedence of the table: own output, then kept bytes,
    // then the fallback.
    if (auto it = t.listed.find(c); it != t.listed.end()) {
      expected = it->second;
    } else if (t.otherwise == Otherwise::Unchanged ||
               t.keptAscii.find(static_cast<char>(c)) != std::string::npos) {
      // JsVal wraps even an unchanged byte in quotes, so a becomes "a" with the quotes as part of
      // the output.
      expected = t.escaper == Escaper::JsVal ? "\"" + in + "\"" : in;
    } else if (t.otherwise == Otherwise::PercentEncoded) {
      // Four chars hold the percent sign, two hex digits and the NUL. That is enough because b
      // stays below 0x80; a space gives %20.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", b);
      expected = buf;
    } else {
      expected = "ZunsafeZ";
    }
    EXPECT_EQ(run(t.escaper, in), expected) << "byte " << hexByte(b);
  }
  EXPECT_EQ(run(t.escaper, kU2028), t.u2028) << "U+2028";
  EXPECT_EQ(run(t.escaper, kUfdd0), t.ufdd0) << "U+FDD0";
  EXPECT_EQ(run(t.escaper, kUffff), t.uffff) << "U+FFFF";
  EXPECT_EQ(run(t.escaper, kInvalid), t.invalid) << "invalid byte";
}

INSTANTIATE_TEST_SUITE_P(Tables, EscaperBytes, testing::ValuesIn(byteTables()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One input and its complete output. The suites below all feed these to the same test body, and
// the prefix of each suite keeps their test names apart.
struct Case {
  Escaper escaper;
  std::string in;
  std::string expected;
};

class EscaperCases : public testing::TestWithParam<Case> {};

TEST_P(EscaperCases, Output) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c.escaper, c.in), c.expected) << c.in;
}

// The scheme is the text before the first colon, unless a slash comes earlier: a/b:c has no scheme
// and passes. It is compared whole and without regard to case, so SMS: passes and smsto: does not.
// A leading space counts as part of it, and an empty scheme, as in :x, is refused. Accepted values
// keep their own spelling. A refused one becomes #ZunsafeZ, a mere fragment, so the link stays on
// the page.
INSTANTIATE_TEST_SUITE_P(
    UrlFilter, EscaperCases,
    testing::Values(Case{Escaper::UrlFilter, "http://example.com/x", "http://example.com/x"},
                    Case{Escaper::UrlFilter, "HTTPS://example.com", "HTTPS://example.com"},
                    Case{Escaper::UrlFilter, "mailto:a@example.com", "mailto:a@example.com"},
                    Case{Escaper::UrlFilter, "tel:+31612345678", "tel:+31612345678"},
                    Case{Escaper::UrlFilter, "SMS:+31612345678", "SMS:+31612345678"},
                    Case{Escaper::UrlFilter, "geo:52.09,5.12", "geo:52.09,5.12"},
                    Case{Escaper::UrlFilter, "skype:jan?call", "skype:jan?call"},
                    Case{Escaper::UrlFilter, "callto:+316", "callto:+316"},
                    Case{Escaper::UrlFilter, "facetime:a@example.nl", "facetime:a@example.nl"},
                    Case{Escaper::UrlFilter, "smsto:+316", "#ZunsafeZ"},
                    Case{Escaper::UrlFilter, "javascript:alert(1)", "#ZunsafeZ"},
                    Case{Escaper::UrlFilter, "JavaScript:alert(1)", "#ZunsafeZ"},
                    Case{Escaper::UrlFilter, " javascript:alert(1)", "#ZunsafeZ"},
                    Case{Escaper::UrlFilter, "data:text/html,<b>", "#ZunsafeZ"},
                    Case{Escaper::UrlFilter, ":x", "#ZunsafeZ"},
                    Case{Escaper::UrlFilter, "/javascript:80/foo", "/javascript:80/foo"},
                    Case{Escaper::UrlFilter, "//host/a:b", "//host/a:b"},
                    Case{Escaper::UrlFilter, "a/b:c", "a/b:c"}, Case{Escaper::UrlFilter, "page", "page"},
                    Case{Escaper::UrlFilter, "", ""}),
    testsupport::namedBy(&Case::in));

// The list is split at commas and each candidate is judged alone: in /a.png,data:x the first part
// stays and only the second turns into #ZunsafeZ. A descriptor such as 1.5x or 100w is accepted,
// but extra text after it drops the whole candidate, URL included. Kept URLs are normalised, so <
// becomes %3c, and leading spaces survive.
INSTANTIATE_TEST_SUITE_P(
    Srcset, EscaperCases,
    testing::Values(Case{Escaper::SrcsetFilter, "/a.png 1x, /b.png 2x", "/a.png 1x, /b.png 2x"},
                    Case{Escaper::SrcsetFilter, "/not-an-image#,javascript:alert(1)",
                         "/not-an-image#,#ZunsafeZ"},
                    Case{Escaper::SrcsetFilter, "/a.png 100w onerror=alert(1)", "#ZunsafeZ"},
                    Case{Escaper::SrcsetFilter, "/a<b>.png 1.5x", "/a%3cb%3e.png 1.5x"},
                    Case{Escaper::SrcsetFilter, "  /a.png", "  /a.png"},
                    Case{Escaper::SrcsetFilter, "/a.png,data:x", "/a.png,#ZunsafeZ"}),
    testsupport::namedBy(&Case::in));

// Escapes are decoded before the checks, and the decoded text is what comes out: in \72 ed the
// escape is r (0x72), its closing space is dropped, and red remains. So e\78pression is seen as
// expression and refused, as it is when split by spaces. Parentheses pass only around the
// arguments of a colour function. A slash is fine inside them, as in hsl(210deg 50% 40% / 0.5),
// but not after them. Nested calls, a missing closing parenthesis and a double hyphen are refused.
INSTANTIATE_TEST_SUITE_P(
    CssValue, EscaperCases,
    testing::Values(
        Case{Escaper::CssValue, "#8ff", "#8ff"}, Case{Escaper::CssValue, "red", "red"},
        Case{Escaper::CssValue, "10px solid", "10px solid"},
        Case{Escaper::CssValue, "expression(alert(1337))", "ZunsafeZ"},
        Case{Escaper::CssValue, "e\\78pression", "ZunsafeZ"},
        Case{Escaper::CssValue, "Ex pres sion", "ZunsafeZ"},
        Case{Escaper::CssValue, "-moz-binding", "ZunsafeZ"}, Case{Escaper::CssValue, "a--b", "ZunsafeZ"},
        Case{Escaper::CssValue, "\\3c", "ZunsafeZ"}, Case{Escaper::CssValue, "red;}</style>", "ZunsafeZ"},
        Case{Escaper::CssValue, "\\72 ed", "red"}, Case{Escaper::CssValue, "\\r\\65 d", "red"},
        Case{Escaper::CssValue, "\\", "ZunsafeZ"}, Case{Escaper::CssValue, "", ""},
        Case{Escaper::CssValue, "rgb(10, 20, 30)", "rgb(10, 20, 30)"},
        Case{Escaper::CssValue, "RGBA(0,0,0,.5)", "RGBA(0,0,0,.5)"},
        Case{Escaper::CssValue, "hsl(210deg 50% 40% / 0.5)", "hsl(210deg 50% 40% / 0.5)"},
        Case{Escaper::CssValue, "1px solid hwb(1 2% 3%)", "1px solid hwb(1 2% 3%)"},
        Case{Escaper::CssValue, "lab(50% -40 59.5)", "lab(50% -40 59.5)"},
        Case{Escaper::CssValue, "r\\67 b(1,2,3)", "rgb(1,2,3)"},
        Case{Escaper::CssValue, "rgb(1 2 3) / 2", "ZunsafeZ"},
        Case{Escaper::CssValue, "rgb(1--2)", "ZunsafeZ"}, Case{Escaper::CssValue, "rgb(1;2)", "ZunsafeZ"},
        Case{Escaper::CssValue, "rgb(var(--x))", "ZunsafeZ"}, Case{Escaper::CssValue, "(1)", "ZunsafeZ"},
        Case{Escaper::CssValue, "rgb(1 2 3", "ZunsafeZ"}),
    testsupport::namedBy(&Case::in));

// A name must be letters and digits only, so data-x fails on its hyphen, and an empty name fails
// too. Names with a special meaning, such as onchange, src and type, are refused although their
// characters are fine. MetaFilter looks for url followed by an equals sign, in either case and
// with spaces between them. That makes curly url acceptable and 0; URL = x not.
INSTANTIATE_TEST_SUITE_P(
    NameAndMeta, EscaperCases,
    testing::Values(
        Case{Escaper::NameFilter, "checked", "checked"}, Case{Escaper::NameFilter, "CHECKED", "checked"},
        Case{Escaper::NameFilter, "title", "title"}, Case{Escaper::NameFilter, "onchange", "ZunsafeZ"},
        Case{Escaper::NameFilter, "src", "ZunsafeZ"}, Case{Escaper::NameFilter, "style", "ZunsafeZ"},
        Case{Escaper::NameFilter, "srcset", "ZunsafeZ"}, Case{Escaper::NameFilter, "type", "ZunsafeZ"},
        Case{Escaper::NameFilter, "myurl", "ZunsafeZ"}, Case{Escaper::NameFilter, "data-x", "ZunsafeZ"},
        Case{Escaper::NameFilter, "", "ZunsafeZ"},
        Case{Escaper::MetaFilter, "0;url=http://evil.example", "ZunsafeZ"},
        Case{Escaper::MetaFilter, "0; URL = x", "ZunsafeZ"},
        Case{Escaper::MetaFilter, "text/html; charset=utf-8", "text/html; charset=utf-8"},
        Case{Escaper::MetaFilter, "curly url", "curly url"}),
    testsupport::namedBy(&Case::in));

INSTANTIATE_TEST_SUITE_P(
    SpacingAndEmpty, EscaperCases,
    testing::Values(
        Case{Escaper::CssEsc, "(1)", "\\28 1\\29 "}, Case{Escaper::CssEsc, "a:b", "a\\3a b"},
        Case{Escaper::CssEsc, ": x", "\\3a  x"}, Case{Escaper::CssEsc, "x\\a", "x\\\\a"},
        Case{Escaper::CssEsc, "http://oreilly.com/O'Reilly Animals(1)<2>;{}.html",
             "http\\3a\\2f\\2foreilly.com\\2fO\\27Reilly Animals\\28 1\\29\\3c 2\\3e\\3b\\7b\\7d.html"},
        Case{Escaper::JsRegexp, "", "(?:)"}, Case{Escaper::JsRegexp, "foo+bar", "foo\\u002bbar"},
        Case{Escaper::Nospace, "", "ZunsafeZ"}, Case{Escaper::Html, "", ""},
        Case{Escaper::UrlNorm, "%2f%zz%", "%2f%25zz%25"}, Case{Escaper::UrlQuery, "%2f", "%252f"},
        Case{Escaper::CssUrlNorm, "/a?b=1&c=\t\\", "/a?b=1%26c=%09%5c"},
        Case{Escaper::UrlAfterHost, "/over-mij", "/over-mij"}, Case{Escaper::UrlAfterHost, "?q", "?q"},
        Case{Escaper::UrlAfterHost, "#top", "#top"}, Case{Escaper::UrlAfterHost, ".evil", "/.evil"},
        Case{Escaper::UrlAfterHost, "\\evil", "/\\evil"}, Case{Escaper::UrlAfterHost, "", ""},
        Case{Escaper::JsStr, "\xE2\x80\xA9", "\\u2029"},
        Case{Escaper::JsStr, "\xC3\xA9\xE2\x82", "\xC3\xA9\\ufffd\\ufffd"}),
    testsupport::namedBy(&Case::in));

TEST(JsValues, NonTextValuesAreSpacedExpressions) {
  // One string collects all five results, which shows that each call appends. Every value brings a
  // space on both sides, hence the double spaces between them. The spaces keep a value apart from
  // its neighbours: -7 straight after a minus sign in a script would read as the operator --.
  std::string out;
  tmpl::jsValueInt(42, out);
  tmpl::jsValueInt(-7, out);
  tmpl::jsValueBool(true, out);
  tmpl::jsValueBool(false, out);
  tmpl::jsValueNil(out);
  EXPECT_EQ(out, " 42  -7  true  false  null ");
}

// chain lists the escapers in the order they run, each one working on the output of the one before
// it.
struct ChainCase {
  std::vector<Escaper> chain;
  std::string in;
  std::string expected;
};

class Chains : public testing::TestWithParam<ChainCase> {};

// applyChain takes shortcuts; it must give what running the escapers one after the other gives.
TEST_P(Chains, MatchesTheEscapersRunInTurn) {
  const ChainCase& c = GetParam();
  std::string stepwise = c.in;
  for (Escaper e : c.chain) stepwise = run(e, stepwise);
  // The text already in out must survive, so a shortcut that clears or rewrites the buffer fails
  // the comparison below.
  std::string out = "prefix:";
  tmpl::applyChain(c.chain, c.in, out);
  EXPECT_EQ(out, "prefix:" + stepwise);
  // The fixed text is checked as well, since the two routes could otherwise agree on the same
  // wrong answer.
  EXPECT_EQ(stepwise, c.expected);
}

// The order inside a chain shows in the results. In /a?b=1&c=2+3 ' the URL step turns the space
// into %20 and the quote into %27, and leaves & and + alone; the HTML step then makes those &amp;
// and &#43;. The quote never becomes &#39;. A refused value passes through later steps unchanged,
// so #ZunsafeZ comes out whole. An empty URL stays empty until Nospace, the last step, turns it
// into ZunsafeZ.
INSTANTIATE_TEST_SUITE_P(
    Fused, Chains,
    testing::Values(
        ChainCase{{}, "x<y", "x<y"},
        ChainCase{{Escaper::UrlFilter, Escaper::UrlNorm, Escaper::Html}, "javascript:x", "#ZunsafeZ"},
        ChainCase{{Escaper::UrlFilter, Escaper::UrlNorm, Escaper::Html},
                  "/a?b=1&c=2+3 '",
                  "/a?b=1&amp;c=2&#43;3%20%27"},
        ChainCase{{Escaper::UrlNorm, Escaper::Html}, "%41&%", "%41&amp;%25"},
        ChainCase{{Escaper::UrlFilter, Escaper::UrlNorm, Escaper::Nospace},
                  "mailto:Muhammed \"The Greatest\" Ali <m.ali@example.com>",
                  "mailto:Muhammed%20%22The%20Greatest%22%20Ali%20%3cm.ali@example.com%3e"},
        ChainCase{{Escaper::JsVal, Escaper::Html}, "<Hello>", "&#34;\\u003cHello\\u003e&#34;"},
        ChainCase{{Escaper::JsVal, Escaper::Nospace}, "a b", "&#34;a&#32;b&#34;"},
        ChainCase{{Escaper::JsStr, Escaper::Html}, "a&b'", "a\\u0026b\\u0027"},
        ChainCase{{Escaper::UrlQuery, Escaper::Html}, "<x>", "%3cx%3e"},
        ChainCase{{Escaper::CssValue, Escaper::Html}, "a+b", "a&#43;b"},
        ChainCase{{Escaper::UrlFilter, Escaper::CssEsc, Escaper::Html}, "javascript:x", "#ZunsafeZ"},
        ChainCase{{Escaper::MetaFilter, Escaper::Html}, "url=x", "ZunsafeZ"},
        ChainCase{{Escaper::MetaFilter, Escaper::Html}, "a&b", "a&amp;b"},
        ChainCase{{Escaper::UrlFilter, Escaper::UrlNorm, Escaper::Nospace}, "", "ZunsafeZ"},
        ChainCase{{Escaper::SrcsetFilter, Escaper::Html}, "/a.png?x=1&y=2 2x", "/a.png?x=1&amp;y=2 2x"}),
    testsupport::namedBy(&ChainCase::in));

}  // namespace
