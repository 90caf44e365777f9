// Literal template text: the context it leads to, the text written out for it, and the text refused.

#include "tmpl/scan.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace {

using tmpl::Context;
using tmpl::contextAfterText;
using tmpl::State;

// Scans `first` from the page start, then `second` as the next text node (an action may sit between them).
tmpl::ScanResult scanTwo(std::string_view first, std::string_view second) {
  auto a = contextAfterText(Context{}, first);
  // An error in the first text is handed back as it stands and `second` is not scanned, so a
  // two-part case that breaks too early shows the first text's description instead of the expected
  // one.
  if (a.after.state == State::Error) return a;
  // Only the context crosses from one scan to the next. The returned output is that of `second`
  // alone; what was written out for `first` is dropped.
  return contextAfterText(a.after, second);
}

// `printed` is compared as a whole string, so a field that changes by accident fails the case even
// when the state is right. A field at its default is left out: an untouched Context prints as
// {Text}, and `jsCtx` shows as DivOp after an operand but is absent after an operator, as in {JS
// element=Script} for `<script>a / `.
struct TransitionCase {
  std::string text;
  std::string printed;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TransitionCase. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.text; }

// The fixture holds no state. Four instantiations (Html, Urls, Script, Style) feed the one test
// body, and their names become the prefix of the test names, so a group can be picked with a
// filter.
class Transitions : public testing::TestWithParam<TransitionCase> {};

TEST_P(Transitions, PrintedContextAfterText) {
  const auto r = contextAfterText(Context{}, GetParam().text);
  // The err text is streamed as well, so that a scan which ends in an unexpected error says why it
  // stopped.
  EXPECT_EQ(r.after.str(), GetParam().printed) << GetParam().text << "\n" << r.after.err;
}

// A name at the very end of the text stays open (`<a` gives nameOpen=true), because the next text
// could lengthen it; a space closes it. `<p title=` is still BeforeValue, since the delimiter is
// known only from the next character. Raw text elements share the kind OtherRaw, yet within one
// text the end tag must match: `<iframe><b></xmp>` stays raw. In a <meta content>, digits keep a
// refresh possible (` 2.5`), a space or `;` after them leads to a URL (`0 /x`), and other leading
// text rules it out, so `Hello, 2` loses attr=MetaContent.
INSTANTIATE_TEST_SUITE_P(
    Html, Transitions,
    testing::Values(
        TransitionCase{"", "{Text}"}, TransitionCase{"Hello, world", "{Text}"},
        TransitionCase{"<a", "{Tag nameOpen=true}"}, TransitionCase{"<a ", "{Tag}"},
        TransitionCase{"</a", "{Tag nameOpen=true}"}, TransitionCase{"</a ", "{Tag}"},
        TransitionCase{"<br/", "{Tag}"}, TransitionCase{"<p>x</p>", "{Text}"},
        TransitionCase{"<!-- x", "{HTMLComment}"}, TransitionCase{"<!-- x -->", "{Text}"},
        TransitionCase{"<input checked ", "{AfterName}"},
        TransitionCase{"<input checked name", "{AttrName nameOpen=true}"},
        TransitionCase{"<p title", "{AttrName nameOpen=true}"}, TransitionCase{"<p title=", "{BeforeValue}"},
        TransitionCase{"<p title='", "{Attr delim=SingleQuote}"},
        TransitionCase{"<a b=1 c=", "{BeforeValue}"},
        TransitionCase{"<a b=1 c=x", "{Attr delim=SpaceOrTagEnd}"},
        TransitionCase{"<p title='a>b' ", "{Tag}"}, TransitionCase{"<p title=\"x\">", "{Text}"},
        TransitionCase{"<textarea name=html><b", "{RCDATA element=Textarea}"},
        TransitionCase{"<title>x", "{RCDATA element=Title}"}, TransitionCase{"<title>x</title>", "{Text}"},
        TransitionCase{"<TEXTAREA>x</TextArea >", "{Text}"},
        TransitionCase{"<xmp>", "{RawText element=OtherRaw}"}, TransitionCase{"<xmp><b></xmp>", "{Text}"},
        TransitionCase{"<iframe><b></xmp>", "{RawText element=OtherRaw}"},
        TransitionCase{"<plaintext></plaintext>", "{RawText element=OtherRaw}"},
        TransitionCase{"<meta content=\"", "{Attr delim=DoubleQuote attr=MetaContent element=Meta}"},
        TransitionCase{"<meta http-equiv=\"refresh\" content=\"0;url=",
                       "{URL delim=DoubleQuote attr=URL element=Meta metaPragma=true}"},
        TransitionCase{"<meta name=x content=\"0;url=",
                       "{Attr delim=DoubleQuote attr=MetaContent element=Meta metaNamed=true}"},
        TransitionCase{"<meta Name=x content=\"0\" ", "{Tag element=Meta metaNamed=true}"},
        TransitionCase{"<meta content=\"0; URL = 'http://x",
                       "{URL delim=DoubleQuote urlPart=Authority attr=URL element=Meta}"},
        TransitionCase{"<meta content=\"0 /x",
                       "{URL delim=DoubleQuote urlPart=PreQuery attr=MetaContent element=Meta}"},
        TransitionCase{"<meta content=\"Hello, 2", "{Attr delim=DoubleQuote element=Meta}"},
        TransitionCase{"<meta content=\" 2.5",
                       "{Attr delim=DoubleQuote urlPart=Unknown attr=MetaContent element=Meta}"},
        TransitionCase{"<noscript><p title=\"", "{Attr delim=DoubleQuote}"},
        TransitionCase{"<svg><set attributeName=href to=\"",
                       "{Attr delim=DoubleQuote attr=Animation element=Animate}"},
        TransitionCase{"<img srcset=\"a.png 1x, b.png",
                       "{Srcset delim=DoubleQuote urlPart=SchemeOpen attr=Srcset}"},
        TransitionCase{"<img srcset=\"a.png 1x, b.png 2",
                       "{SrcsetDescriptor delim=DoubleQuote urlPart=SchemeOpen attr=Srcset}"},
        TransitionCase{"<img srcset=\"/a.png,", "{Srcset delim=DoubleQuote urlPart=PreQuery attr=Srcset}"},
        TransitionCase{"<img srcset=\"/a,b.png", "{Srcset delim=DoubleQuote urlPart=PreQuery attr=Srcset}"},
        TransitionCase{"<meta name=x>", "{Text}"}),
    testsupport::namedBy(&TransitionCase::text));

// `urlPart` only moves forward as the URL grows: absent while nothing but spaces has been read,
// SchemeOpen for `x`, which a colon could still turn into a scheme, PreQuery once a slash is seen
// in `x/`, and QueryOrFrag after `?` or `#`. References are decoded first, so `/x&#63;` counts as
// `/x?` and reaches QueryOrFrag. Attribute names match in any letter case, and `data-src` and
// `xlink:href` are handled as URLs just like `href`.
INSTANTIATE_TEST_SUITE_P(
    Urls, Transitions,
    testing::Values(
        TransitionCase{"<a href=x", "{URL delim=SpaceOrTagEnd urlPart=SchemeOpen attr=URL}"},
        TransitionCase{"<a href=x/", "{URL delim=SpaceOrTagEnd urlPart=PreQuery attr=URL}"},
        TransitionCase{"<a href='", "{URL delim=SingleQuote attr=URL}"},
        TransitionCase{"<a href='  ", "{URL delim=SingleQuote attr=URL}"},
        TransitionCase{"<a href=\"/search?q=", "{URL delim=DoubleQuote urlPart=QueryOrFrag attr=URL}"},
        TransitionCase{"<a href=\"/x&#63;", "{URL delim=DoubleQuote urlPart=QueryOrFrag attr=URL}"},
        TransitionCase{"<a HREF=\"#", "{URL delim=DoubleQuote urlPart=QueryOrFrag attr=URL}"},
        TransitionCase{"<img data-src=\"", "{URL delim=DoubleQuote attr=URL}"},
        TransitionCase{"<use xlink:href='", "{URL delim=SingleQuote attr=URL}"},
        TransitionCase{"<img srcset=\"", "{Srcset delim=DoubleQuote attr=Srcset}"},
        TransitionCase{"<a href=x>", "{Text}"}),
    testsupport::namedBy(&TransitionCase::text));

INSTANTIATE_TEST_SUITE_P(
    Script, Transitions,
    testing::Values(
        TransitionCase{"<a onclick=\"", "{JS delim=DoubleQuote attr=Script}"},
        TransitionCase{"<a onclick=\"&quot;", "{JSDqStr delim=DoubleQuote attr=Script}"},
        TransitionCase{"<a onclick='alert(", "{JS delim=SingleQuote attr=Script}"},
        TransitionCase{"<a onclick='x", "{JS delim=SingleQuote jsCtx=DivOp attr=Script}"},
        TransitionCase{"<a onclick='x = /", "{JSRegexp delim=SingleQuote attr=Script}"},
        TransitionCase{"<a onclick='/* ", "{JSBlockCmt delim=SingleQuote attr=Script}"},
        TransitionCase{"<a onclick='a&&b'>", "{Text}"}, TransitionCase{"<script>", "{JS element=Script}"},
        TransitionCase{"<SCRIPT>", "{JS element=Script}"},
        TransitionCase{"<script type=\"text/template\">", "{Text}"},
        TransitionCase{"<script type=\"text/javascript\">", "{JS element=Script}"},
        TransitionCase{"<script type=module>", "{JS element=Script}"},
        TransitionCase{"<script type=\"application/ld+json; charset=utf-8\">", "{JS element=Script}"},
        TransitionCase{"<script type=\"\">", "{JS element=Script}"},
        TransitionCase{"<script data-type=\"text/template\">", "{JS element=Script}"},
        TransitionCase{"<script type=\"", "{Attr delim=DoubleQuote attr=ScriptType element=Script}"},
        TransitionCase{"<script>var x = \"", "{JSDqStr element=Script}"},
        TransitionCase{"<script>var x = 'a\\'", "{JSSqStr element=Script}"},
        TransitionCase{"<script>x = `", "{JSTmplLit element=Script}"},
        TransitionCase{"<script>x = `${", "{JS jsBraces=[0] element=Script}"},
        TransitionCase{"<script>x = `${ {", "{JS jsBraces=[1] element=Script}"},
        TransitionCase{"<script>x = `${ {}}", "{JSTmplLit element=Script}"},
        TransitionCase{"<script>x = `${`${", "{JS jsBraces=[0,0] element=Script}"},
        TransitionCase{"<script>x = `a`", "{JS jsCtx=DivOp element=Script}"},
        TransitionCase{"<script>x = /[/]", "{JSRegexp element=Script}"},
        TransitionCase{"<script>x = /a/", "{JS jsCtx=DivOp element=Script}"},
        TransitionCase{"<script>a / ", "{JS element=Script}"},
        TransitionCase{"<script>// c", "{JSLineCmt element=Script}"},
        TransitionCase{"<script>// c\n", "{JS element=Script}"},
        TransitionCase{"<script>x// c\xE2\x80\xA8", "{JS jsCtx=DivOp element=Script}"},
        TransitionCase{"<script>/* c", "{JSBlockCmt element=Script}"},
        TransitionCase{"<script>x /* c */", "{JS jsCtx=DivOp element=Script}"},
        TransitionCase{"<script><!-- c", "{JSHTMLOpenCmt element=Script}"},
        TransitionCase{"<script>--> c", "{JSHTMLCloseCmt element=Script}"},
        TransitionCase{"<script>#!/bin/x", "{JSLineCmt element=Script}"},
        TransitionCase{"<script>a < b", "{JS jsCtx=DivOp element=Script}"},
        TransitionCase{"<script>x</script>", "{Text}"}, TransitionCase{"<script>x</SCRIPT\n>", "{Text}"},
        TransitionCase{"<script>x = '</script>", "{JSSqStr element=Script}"},
        TransitionCase{"<script>// </script>\n", "{Text}"}, TransitionCase{"<script>/* </script>", "{Text}"},
        TransitionCase{"<script>x</scripts>", "{JSRegexp element=Script}"}),
    testsupport::namedBy(&TransitionCase::text));

// A quoted string is a URL only where CSS loads it: `x: "/a` has no urlPart, while inside
// `image-set(` the same string has PreQuery. `cssUrlParens` counts the parentheses open there and
// is gone once they close. CSS escapes are decoded, so `\3f ` is a `?` and moves the URL to
// QueryOrFrag. `cssImport` is set from the at-rule, even from a cut-off `@im`, until the `;`.
// Unlike in a script, `</style>` ends the element even inside a string. A raw newline ends a
// string too.
INSTANTIATE_TEST_SUITE_P(
    Style, Transitions,
    testing::Values(
        TransitionCase{"<style>", "{CSS element=Style}"},
        TransitionCase{"<style>p { color: red }</style>", "{Text}"},
        TransitionCase{"<style>a { b: '</style>", "{Text}"}, TransitionCase{"<style>/* </style>", "{Text}"},
        TransitionCase{"<p style='", "{CSS delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='background: url(", "{CSSURL delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='background: URL ( \"", "{CSSDqURL delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style=\"background: url('", "{CSSSqURL delim=DoubleQuote attr=Style}"},
        TransitionCase{"<p style='background: myurl(", "{CSS delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='background: url(x) ", "{CSS delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='x: \"", "{CSSDqStr delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='x: \"/a", "{CSSDqStr delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='x: image-set(\"/a",
                       "{CSSDqStr delim=SingleQuote urlPart=PreQuery attr=Style cssUrlParens=1}"},
        TransitionCase{"<p style='x: image-set(\"/a\\3f b",
                       "{CSSDqStr delim=SingleQuote urlPart=QueryOrFrag attr=Style cssUrlParens=1}"},
        TransitionCase{"<p style='x: image-set(url(\"/a\") 1x, \"/b\" 2x) ",
                       "{CSS delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='x: -WebKit-Image-Set(",
                       "{CSS delim=SingleQuote attr=Style cssUrlParens=1}"},
        TransitionCase{"<style>@IMPORT ", "{CSS element=Style cssImport=true}"},
        TransitionCase{"<style>@import \"a\" layer; ", "{CSS element=Style}"},
        TransitionCase{"<style>@im", "{CSS element=Style cssImport=true}"},
        TransitionCase{"<style>@media print { p { content: \"", "{CSSDqStr element=Style}"},
        TransitionCase{"<p style='x: \"a\"", "{CSS delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='x: \"a\nb", "{CSS delim=SingleQuote attr=Style}"},
        TransitionCase{"<p style='a /* ", "{CSSBlockCmt delim=SingleQuote attr=Style}"},
        TransitionCase{"<style>a // x", "{CSSLineCmt element=Style}"}),
    testsupport::namedBy(&TransitionCase::text));

// The two texts stand for what surrounds an action in a template. The action itself is not
// modelled, so the cases cover only what the context carries across the gap.
struct ContinuationCase {
  std::string first;
  std::string second;
  // The context after `second`, in the same printed form as in TransitionCase; the context between
  // the two texts is not checked.
  std::string printed;
};

// A separate fixture from Transitions, because its parameter has two texts and its test has to go
// through scanTwo.
class Continuations : public testing::TestWithParam<ContinuationCase> {};

// Text nodes split by actions: what the first one leaves must carry the second one on correctly.
TEST_P(Continuations, SecondTextContinuesFromTheFirst) {
  const auto r = scanTwo(GetParam().first, GetParam().second);
  // If either scan fails, r.after is the error context and its err text explains the mismatch.
  EXPECT_EQ(r.after.str(), GetParam().printed) << r.after.err;
}

// Each case depends on something the first text left behind. `var x = y` leaves DivOp, so the
// slash of `/2;` is a division and not the start of a regexp. An open string keeps `</script>`
// from ending the element. After `<input` the second text must begin with something that ends the
// name, here a space or `>`. Raw text carries just OtherRaw and not the tag's name, so
// `</noembed>` closes an `<iframe>` across the gap, which it would not do within a single text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Continuations,
    testing::Values(
        ContinuationCase{"<input", " name=n>", "{Text}"}, ContinuationCase{"<input", ">", "{Text}"},
        ContinuationCase{"<script", ">", "{JS element=Script}"},
        ContinuationCase{"<a href='/x", "?y", "{URL delim=SingleQuote urlPart=QueryOrFrag attr=URL}"},
        ContinuationCase{"<a href='", "'>", "{Text}"},
        ContinuationCase{"<script>var x = y", "/2;", "{JS element=Script}"},
        ContinuationCase{"<script>x = \"", "</script>\"", "{JS jsCtx=DivOp element=Script}"},
        ContinuationCase{"<script>/* a", " */ b", "{JS jsCtx=DivOp element=Script}"},
        ContinuationCase{"<xmp>", "</xmp>", "{Text}"}, ContinuationCase{"<iframe>", "</noembed>", "{Text}"},
        ContinuationCase{"<title>", "</title>", "{Text}"}, ContinuationCase{"<!-- a", " --> b", "{Text}"}),
    testsupport::namedBy(&ContinuationCase::first));

// `output` is the literal text as it will be sent to the browser. It differs from `text` where the
// scanner escapes a stray `<` or removes a comment.
struct RewriteCase {
  std::string text;
  std::string output;
};

// Shares its name with the plain TEST below through a different test suite only by prefix: these
// cases run as Cases/Rewrites.
class Rewrites : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrites, OutputText) {
  const auto r = contextAfterText(Context{}, GetParam().text);
  // A failed scan has an empty output, so comparing it would hide the real reason. The test stops
  // here and shows err instead.
  ASSERT_NE(r.after.state, State::Error) << r.after.err;
  EXPECT_EQ(r.output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrites,
    testing::Values(
        RewriteCase{"a < b", "a &lt; b"}, RewriteCase{"x<", "x&lt;"}, RewriteCase{"</", "&lt;/"},
        RewriteCase{"<3 <?x <![CDATA[", "&lt;3 &lt;?x &lt;![CDATA["},
        RewriteCase{"<!DOCTYPE html>Hello, World!", "<!DOCTYPE html>Hello, World!"},
        RewriteCase{"<p><!-- c --></p>", "<p></p>"}, RewriteCase{"<p class=x>a</p>", "<p class=x>a</p>"},
        RewriteCase{"<textarea><b>x</textarea>", "<textarea>&lt;b>x</textarea>"},
        RewriteCase{"<xmp><b></xmp>", "<xmp><b></xmp>"},
        RewriteCase{
            "<script>var a = \"asd < 123 <!-- 456 < fgh <script jkl < 789 </script\"</script>",
            "<script>var a = \"asd < 123 \\x3C!-- 456 < fgh \\x3Cscript jkl < 789 \\x3C/script\"</script>"},
        RewriteCase{"<script>x = '\\<SCRIPT>' + `<!--` + /<script/</script>",
                    "<script>x = '\\x3CSCRIPT>' + `\\x3C!--` + /\\x3Cscript/</script>"},
        RewriteCase{"<script>var a/*b*//c\nd</script>", "<script>var a /c\nd</script>"},
        RewriteCase{"<script>a/*\n*/b</script>", "<script>a\nb</script>"},
        RewriteCase{"<script>a // x\nb</script>", "<script>a \nb</script>"},
        RewriteCase{"<script>a <!-- x\nb --> y\nc</script>", "<script>a \nb \nc</script>"},
        RewriteCase{"<script>a < b</script>", "<script>a < b</script>"},
        RewriteCase{"<style>a /* c */ b</style>", "<style>a   b</style>"},
        RewriteCase{"<style>a // c\nb</style>", "<style>a \nb</style>"},
        RewriteCase{"<a onclick='a/*b*/c' title='<b>'>", "<a onclick='a/*b*/c' title='<b>'>"},
        RewriteCase{"<a onclick=\"x = '<script>'\">", "<a onclick=\"x = '<script>'\">"}),
    testsupport::namedBy(&RewriteCase::text));

// A block comment that an action cuts in two still leaves a space where it was.
TEST(Rewrites, CommentOpenedAtTheEndOfATextLeavesASpace) {
  const auto r = contextAfterText(contextAfterText(Context{}, "<script>").after, "a/*");
  EXPECT_EQ(r.output, "a ");
  EXPECT_EQ(r.after.state, State::JSBlockCmt);
}

// `first` also names the test. `description` must equal the whole error text, including the quoted
// excerpt.
struct ErrorCase {
  std::string first;
  std::string second;  // scanned after `first` when not empty
  std::string description;
};

// Cases where the scan has to give up. The hand-built contexts further down are tested separately,
// because no literal text alone leads to them here.
class ScanErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ScanErrors, Description) {
  const ErrorCase& c = GetParam();
  // An empty `second` means that the fault lies within a single text, so only one scan is run.
  // Otherwise the fault shows up where the second text continues the first.
  const auto r = c.second.empty() ? contextAfterText(Context{}, c.first) : scanTwo(c.first, c.second);
  // Checked before err, so that a text which is wrongly accepted shows the context it reached.
  ASSERT_EQ(r.after.state, State::Error) << r.after.str();
  EXPECT_EQ(r.after.err, c.description);
  // On an error no text is handed out, not even the part before the fault, so a caller can't send
  // a half-rewritten text by mistake.
  EXPECT_EQ(r.output, "");
}

// The excerpt in a message starts at the token and not at the tag: `alert('Hello \` is reported as
// the string content `Hello \`, and a bad attribute name is quoted up to the end of the text. A
// trailing backslash is refused because what it escapes would come from the next value. The glued
// cases fail on the first character of the second text: after `<scr`, the `i` would lengthen a
// name that an action has already cut in two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanErrors,
    testing::Values(
        ErrorCase{"<a onclick=\"alert('Hello \\", "",
                  "unfinished escape sequence in JS string: \"Hello \\\\\""},
        ErrorCase{"<script>x = `a\\", "", "unfinished escape sequence in JS string: \"a\\\\\""},
        ErrorCase{"<script>x = /[a", "", "unfinished JS regexp charset: \"[a\""},
        ErrorCase{"<p style='a: \"x\\", "", "unfinished escape sequence in CSS string: \"x\\\\\""},
        ErrorCase{"<input type=button value=onclick=>", "", "\"=\" in unquoted attr: \"onclick=\""},
        ErrorCase{"<a href=x'y>", "", "\"'\" in unquoted attr: \"x'y\""},
        ErrorCase{"<a title=a`b>", "", "\"`\" in unquoted attr: \"a`b\""},
        ErrorCase{"<a =foo>", "", "expected space, attr name, or end of tag, but got \"=foo>\""},
        ErrorCase{"<a b\"c=1>", "", "\"\\\"\" in attribute name: \"b\\\"c=1>\""},
        ErrorCase{"<a b<c>", "", "\"<\" in attribute name: \"b<c>\""},
        ErrorCase{"<a onclick=\"&foo;\">", "",
                  "unsupported character reference \"&foo;\" in script or style attribute"},
        ErrorCase{"<p style=\"x:&nbsp\">", "",
                  "unsupported character reference \"&nbsp\" in script or style attribute"},
        ErrorCase{"<script>`${`${`${`${`${`${`${`${`${", "", "JS template literal nesting too deep"},
        ErrorCase{"<scr", "ipt>", "action glued to a tag or attribute name"},
        ErrorCase{"<a hr", "ef=x>", "action glued to a tag or attribute name"},
        ErrorCase{"<h", "1>", "action glued to a tag or attribute name"}),
    testsupport::namedBy(&ErrorCase::first));

TEST(ScanErrors, DivisionOrRegexpUnknown) {
  // The context is built by hand: Unknown stands for a place reached with both readings possible,
  // for example after branches that end differently.
  Context c;
  c.state = State::JS;
  c.element = tmpl::Element::Script;
  c.jsCtx = tmpl::JsCtx::Unknown;
  // The slash is the first character, so nothing in this text can settle what it means and the
  // scan must fail rather than pick a reading.
  const auto r = contextAfterText(c, "/-");
  EXPECT_EQ(r.after.err, "'/' could start a division or regexp: \"/-\"");
  // Code before the slash settles the question.
  EXPECT_EQ(contextAfterText(c, "x = /-/").after.str(), "{JS jsCtx=DivOp element=Script}");
}

TEST(ScanErrors, TextAfterADynamicNameMustEndTheName) {
  // This is the context after an action that wrote an attribute name: the name is complete as far
  // as the action goes, but still open for the text that follows.
  Context c;
  c.state = State::AttrName;
  c.nameOpen = true;
  // The `x` would be added to the name the action wrote, so the final name could not be known.
  EXPECT_EQ(contextAfterText(c, "x=1").after.err, "action glued to a tag or attribute name");
  // An `=` ends the name and the quote opens its value. No `attr` kind is printed, so the value is
  // treated as plain attribute text.
  EXPECT_EQ(contextAfterText(c, "=\"").after.str(), "{Attr delim=DoubleQuote}");
  // The printed context looks unchanged, but it belongs to a new name: the space ended the dynamic
  // one and `b` is now open.
  EXPECT_EQ(contextAfterText(c, " b").after.str(), "{AttrName nameOpen=true}");
  // An empty text neither ends the name nor counts as glued to it.
  EXPECT_EQ(contextAfterText(c, "").after.str(), "{AttrName nameOpen=true}");
}

TEST(ScanErrors, ErrorStaysError) {
  // Scanning from an error context must not recover: `<p>` alone would lead back to {Text}, which
  // would hide the first fault.
  const auto r = contextAfterText(tmpl::errorContext("earlier"), "<p>");
  EXPECT_EQ(r.after.state, State::Error);
  EXPECT_EQ(r.after.err, "earlier");
}

// `expected` says how a slash directly after `code` would be read. The cases contain no such
// slash; they check the decision stored in `jsCtx`.
struct SlashCase {
  std::string code;
  tmpl::JsCtx expected;
};

// Uses its own fixture because it starts inside a script, not at the page start, and compares one
// field instead of the printed context.
class RegexpOrDivision : public testing::TestWithParam<SlashCase> {};

TEST_P(RegexpOrDivision, AfterCode) {
  Context c;
  c.state = State::JS;
  c.element = tmpl::Element::Script;
  c.jsCtx = tmpl::JsCtx::Unknown;  // every case must decide
  const auto r = contextAfterText(c, GetParam().code);
  // A case that slipped into a string, comment or regexp would leave a `jsCtx` that says nothing
  // about the code, so the state is required first.
  ASSERT_EQ(r.after.state, State::JS) << r.after.str() << r.after.err;
  EXPECT_EQ(r.after.jsCtx, GetParam().expected) << GetParam().code;
}

using tmpl::JsCtx;
// A run of plus or minus signs is read in pairs: `x++` ends an operand, while the third sign of
// `x+++` is an operator, so a regexp may follow. `1.` is a finished number but `a.` still waits
// for a name. Keywords such as `return` count only as whole words, so `xreturn` and `return_` are
// operands. A `}` may close a block or an object, which this text can't tell, so it gives Unknown.
// Trailing spaces, including the Unicode ones, don't change the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexpOrDivision,
    testing::Values(
        SlashCase{"x", JsCtx::DivOp}, SlashCase{"x ", JsCtx::DivOp}, SlashCase{"42", JsCtx::DivOp},
        SlashCase{"f()", JsCtx::DivOp}, SlashCase{"a[0]", JsCtx::DivOp}, SlashCase{"x++", JsCtx::DivOp},
        SlashCase{"x+", JsCtx::Regexp}, SlashCase{"x+++", JsCtx::Regexp}, SlashCase{"x--", JsCtx::DivOp},
        SlashCase{"x-", JsCtx::Regexp}, SlashCase{"1.", JsCtx::DivOp}, SlashCase{"a.", JsCtx::Regexp},
        SlashCase{"=", JsCtx::Regexp}, SlashCase{"(", JsCtx::Regexp}, SlashCase{",", JsCtx::Regexp},
        SlashCase{"!", JsCtx::Regexp}, SlashCase{"a ? b :", JsCtx::Regexp}, SlashCase{"{", JsCtx::Regexp},
        SlashCase{"}", JsCtx::Unknown}, SlashCase{"{} ", JsCtx::Unknown}, SlashCase{"return", JsCtx::Regexp},
        SlashCase{"typeof", JsCtx::Regexp}, SlashCase{"await ", JsCtx::Regexp},
        SlashCase{"yield", JsCtx::Regexp}, SlashCase{"xreturn", JsCtx::DivOp},
        SlashCase{"return_", JsCtx::DivOp}, SlashCase{"x\xC2\xA0", JsCtx::DivOp},
        SlashCase{"+\xE2\x80\x89", JsCtx::Regexp}, SlashCase{"a < b", JsCtx::DivOp},
        SlashCase{"a <", JsCtx::Regexp}),
    testsupport::namedBy(&SlashCase::code));

TEST(Quote, EscapesAndCuts) {
  EXPECT_EQ(tmpl::quoteForMessage("/-"), "\"/-\"");
  // The quote and the backslash get a backslash, the newline becomes `\n`, and a control character
  // without a short form is written in hex, so a message stays on one line.
  EXPECT_EQ(tmpl::quoteForMessage("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\x01\"");
  // Forty characters are cut to 32, and nothing marks the cut.
  EXPECT_EQ(tmpl::quoteForMessage(std::string(40, 'x')), "\"" + std::string(32, 'x') + "\"");
}

}  // namespace
