// Escaper choice per action, joins of branch contexts and the end-of-page rule; then literal texts and values
// run in turn through scanning, planning and escaping, as a page would be.

#include "tmpl/chain.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

#include "tmpl/scan.hpp"
#include "tmpl/template_set.hpp"

namespace {

using tmpl::Context;
using tmpl::Escaper;
using tmpl::State;

// Scans literal text from a fresh Context, which is plain page text, and returns the context at
// its end. EXPECT is used because ASSERT needs a void function; a failed scan is reported and its
// error context still returned.
Context at(std::string_view text) {
  auto r = tmpl::contextAfterText(Context{}, text);
  EXPECT_NE(r.after.state, State::Error) << text << ": " << r.after.err;
  return r.after;
}

// One literal prefix and what planning an action right after it must give. The helpers below build
// the possible outcomes: an escaper chain, an action that writes nothing, or a refusal.
struct PlanCase {
  std::string prefix;          // literal text before the action
  std::vector<Escaper> chain;  // expected when `error` is empty
  std::string after;           // printed context after the action
  std::string error;           // expected description, when the action is refused
  // Set for actions inside comments, whose value is left out of the output; the chain is then
  // empty.
  bool emitNothing;
};
PlanCase escaped(std::string prefix, std::vector<Escaper> chain, std::string after) {
  return {std::move(prefix), std::move(chain), std::move(after), "", false};
}
PlanCase silent(std::string prefix, std::string after) {
  return {std::move(prefix), {}, std::move(after), "", true};
}
PlanCase refused(std::string prefix, std::string error) {
  return {std::move(prefix), {}, "", std::move(error), false};
}
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.prefix; }

class Plans : public testing::TestWithParam<PlanCase> {};

TEST_P(Plans, ChainAndFollowingContext) {
  const PlanCase& c = GetParam();
  // The action's own text is passed because some refusals quote it, as in "{{.X}} appears in a URL
  // whose scheme ...".
  const auto plan = tmpl::planAction(at(c.prefix), "{{.X}}");
  // A refused case ends here, since there is no plan to read; for the others the ASSERT below
  // stops the test before plan is dereferenced.
  if (!c.error.empty()) {
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
    return;
  }
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->chain, c.chain);
  EXPECT_EQ(plan->after.str(), c.after);
  EXPECT_EQ(plan->emitNothing, c.emitNothing);
}

using E = Escaper;
// Without a quote around the value the last escaper is Nospace instead of Html. A meta content
// that starts with the action gets MetaFilter first, since it could become a refresh; after the
// literal Hi it no longer can and Html is enough, while after a 5 it is refused. An earlier name
// or itemprop makes the content plain text, unless http-equiv, or an action standing as an
// attribute name, has set metaPragma too.
INSTANTIATE_TEST_SUITE_P(
    Html, Plans,
    testing::Values(
        escaped("", {E::Html}, "{Text}"), escaped("<textarea>", {E::Html}, "{RCDATA element=Textarea}"),
        escaped("<p title='", {E::Html}, "{Attr delim=SingleQuote}"),
        escaped("<p title=", {E::Nospace}, "{Attr delim=SpaceOrTagEnd}"),
        escaped("<p title=x", {E::Nospace}, "{Attr delim=SpaceOrTagEnd}"),
        escaped("<meta content='", {E::MetaFilter, E::Html},
                "{Attr delim=SingleQuote attr=MetaContent element=Meta}"),
        refused("<meta content='5",
                "action after the delay of a <meta content> refresh, where it may begin its URL"),
        escaped("<meta content='Hi", {E::Html}, "{Attr delim=SingleQuote element=Meta}"),
        escaped("<meta name=x content='5", {E::Html},
                "{Attr delim=SingleQuote attr=MetaContent element=Meta metaNamed=true metaValue=true}"),
        escaped("<meta itemprop=x content=", {E::Nospace},
                "{Attr delim=SpaceOrTagEnd attr=MetaContent element=Meta metaNamed=true metaValue=true}"),
        escaped("<meta name=x http-equiv=refresh content='", {E::MetaFilter, E::Html},
                "{Attr delim=SingleQuote attr=MetaContent element=Meta metaNamed=true metaPragma=true}"),
        escaped("<meta name=x ", {E::NameFilter},
                "{AttrName element=Meta nameOpen=true metaNamed=true metaPragma=true}"),
        refused("<set attributeName=href to='", "action in the value of an SVG animation is not supported"),
        refused("<animate attributeName=href values='",
                "action in the value of an SVG animation is not supported"),
        escaped("<noscript>", {E::Html}, "{Text}"),
        escaped("<a ", {E::NameFilter}, "{AttrName nameOpen=true}"),
        escaped("<input checked ", {E::NameFilter}, "{AttrName nameOpen=true}"),
        escaped("<script ", {E::NameFilter}, "{AttrName element=Script nameOpen=true}"),
        silent("<!-- ", "{HTMLComment}"), refused("<a", "action glued to a tag or attribute name"),
        refused("<a hr", "action glued to a tag or attribute name"),
        refused("<script type='", "action in the type attribute of <script>"),
        refused("<iframe srcdoc='", "action in the srcdoc attribute is not supported"),
        refused("<iframe SrcDoc=", "action in the srcdoc attribute is not supported"),
        refused("<xmp>",
                "action inside <xmp>, <iframe>, <noembed>, <noframes> or <plaintext> is not supported")),
    testsupport::namedBy(&PlanCase::prefix));

// How much of the URL the literal text has settled picks the first URL escaper. With nothing
// written it is UrlFilter; after x, which a colon could still turn into a scheme, UrlNoColon;
// after one slash UrlPathStart, as a second would begin a host; after // or https: UrlHost; after
// a question mark UrlQuery. Character references are decoded first, so Java&#9;Script&colon;
// counts as the javascript scheme and is refused. A space in ping and a comma in srcset start the
// next URL, and the choice begins anew.
INSTANTIATE_TEST_SUITE_P(
    Urls, Plans,
    testing::Values(
        escaped("<a href='", {E::UrlFilter, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=SchemeOpen attr=URL}"),
        escaped("<a href='&Tab;", {E::UrlFilter, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=SchemeOpen attr=URL}"),
        escaped("<a href='&#1; ", {E::UrlFilter, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=SchemeOpen attr=URL}"),
        escaped("<a href='x", {E::UrlNoColon, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=SchemeOpen attr=URL}"),
        escaped("<a href='/", {E::UrlPathStart, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=PreQuery attr=URL}"),
        escaped("<a href='mailto:", {E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=PreQuery attr=URL}"),
        escaped("<a href='//", {E::UrlHost, E::Html}, "{URL delim=SingleQuote urlPart=Authority attr=URL}"),
        escaped("<a href='/\\", {E::UrlHost, E::Html}, "{URL delim=SingleQuote urlPart=Authority attr=URL}"),
        escaped("<a href='https://x.example", {E::UrlAfterHost, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=Authority attr=URL}"),
        escaped("<a href='https:", {E::UrlHost, E::Html},
                "{URL delim=SingleQuote urlPart=Authority attr=URL}"),
        escaped("<a href='HTTP://x.example:", {E::UrlAfterHost, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=Authority attr=URL}"),
        escaped("<a href='sms:", {E::UrlNorm, E::Html}, "{URL delim=SingleQuote urlPart=PreQuery attr=URL}"),
        escaped("<a href='https://x.example/", {E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=PreQuery attr=URL}"),
        refused("<a href='javascript:",
                "{{.X}} appears in a URL whose scheme is not http, https or one that only names an address"),
        refused("<a href=' Java&#9;Script&colon;f(",
                "{{.X}} appears in a URL whose scheme is not http, https or one that only names an address"),
        refused("<iframe src='data:text/html,",
                "{{.X}} appears in a URL whose scheme is not http, https or one that only names an address"),
        escaped("<a ping='/a ", {E::UrlFilter, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=SchemeOpen attr=UrlList}"),
        escaped("<a ping='/a /", {E::UrlPathStart, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=PreQuery attr=UrlList}"),
        escaped("<a href='/x", {E::UrlNorm, E::Html}, "{URL delim=SingleQuote urlPart=PreQuery attr=URL}"),
        escaped("<a href='/x?", {E::UrlQuery, E::Html},
                "{URL delim=SingleQuote urlPart=QueryOrFrag attr=URL}"),
        escaped("<a href=", {E::UrlFilter, E::UrlNorm, E::Nospace},
                "{URL delim=SpaceOrTagEnd urlPart=SchemeOpen attr=URL}"),
        escaped("<img srcset='", {E::SrcsetFilter, E::Html},
                "{Srcset delim=SingleQuote urlPart=Unknown attr=Srcset}"),
        escaped("<img srcset='/img/", {E::SrcsetUrl, E::Html},
                "{Srcset delim=SingleQuote urlPart=PreQuery attr=Srcset}"),
        escaped("<img srcset='a.png 1x, /", {E::UrlPathStart, E::SrcsetUrl, E::Html},
                "{Srcset delim=SingleQuote urlPart=PreQuery attr=Srcset}"),
        escaped("<img srcset='/a.png ", {E::SrcsetDescriptor, E::Html},
                "{SrcsetDescriptor delim=SingleQuote urlPart=PreQuery attr=Srcset}"),
        escaped("<img srcset='/a.png 1x,", {E::SrcsetFilter, E::Html},
                "{Srcset delim=SingleQuote urlPart=Unknown attr=Srcset}"),
        escaped("<img srcset='a.png 2x, //cdn.example", {E::UrlAfterHost, E::SrcsetUrl, E::Html},
                "{Srcset delim=SingleQuote urlPart=Authority attr=Srcset}"),
        escaped("<link imagesrcset='", {E::SrcsetFilter, E::Html},
                "{Srcset delim=SingleQuote urlPart=Unknown attr=Srcset}"),
        escaped("<meta content='0;url=", {E::UrlFilter, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=SchemeOpen attr=URL element=Meta}"),
        escaped("<meta content='0; ", {E::MetaFilter, E::UrlFilter, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=SchemeOpen attr=MetaContent element=Meta}"),
        escaped("<meta content='0 /", {E::UrlPathStart, E::UrlNorm, E::Html},
                "{URL delim=SingleQuote urlPart=PreQuery attr=MetaContent element=Meta}")),
    testsupport::namedBy(&PlanCase::prefix));

// The position in the script picks the escaper: JsVal where an expression may stand, JsStr inside
// either quote, JsTmpl in template text, JsRegexp in a regular expression. In an event attribute
// Html or Nospace follows, because the browser decodes the attribute before it runs the script. A
// value leaves jsCtx at DivOp, so a slash after it is read as division. Within ${ the value is an
// expression again, and jsBraces=[0] records that no further brace is open there.
INSTANTIATE_TEST_SUITE_P(
    Script, Plans,
    testing::Values(
        escaped("<a onclick='", {E::JsVal, E::Html}, "{JS delim=SingleQuote jsCtx=DivOp attr=Script}"),
        escaped("<a onclick=", {E::JsVal, E::Nospace}, "{JS delim=SpaceOrTagEnd jsCtx=DivOp attr=Script}"),
        escaped("<script>", {E::JsVal}, "{JS jsCtx=DivOp element=Script}"),
        escaped("<script>'", {E::JsStr}, "{JSSqStr element=Script}"),
        escaped("<script>\"", {E::JsStr}, "{JSDqStr element=Script}"),
        escaped("<a onclick='\"", {E::JsStr, E::Html}, "{JSDqStr delim=SingleQuote attr=Script}"),
        escaped("<script>`", {E::JsTmpl}, "{JSTmplLit element=Script}"),
        escaped("<script>`${", {E::JsVal}, "{JS jsCtx=DivOp jsBraces=[0] element=Script}"),
        escaped("<script>/", {E::JsRegexp}, "{JSRegexp element=Script}"),
        silent("<script>/* ", "{JSBlockCmt element=Script}"),
        silent("<script>// ", "{JSLineCmt element=Script}"),
        silent("<a onclick='/* ", "{JSBlockCmt delim=SingleQuote attr=Script}")),
    testsupport::namedBy(&PlanCase::prefix));

// A quoted string takes CssEsc unless its place makes it a URL: in image-set(, in src( or after
// @import it goes through the URL escapers. The inner url(x) of image-set(url(x) 1x, "./x closes
// without ending the outer function, so cssUrlParens is still 1. The semicolon after an @import
// ends its effect, and the next string is text again. The last escaper of a URL is Html in a
// quoted attribute and CssUrlNorm in a style element.
INSTANTIATE_TEST_SUITE_P(
    Style, Plans,
    testing::Values(
        escaped("<style>", {E::CssValue}, "{CSS element=Style}"),
        escaped("<p style='", {E::CssValue, E::Html}, "{CSS delim=SingleQuote attr=Style}"),
        // Plain CSS strings (content:, custom properties) are text, not URLs.
        escaped("<p style='a: \"", {E::CssEsc, E::Html}, "{CSSDqStr delim=SingleQuote attr=Style}"),
        escaped("<p style='--a: \"x:", {E::CssEsc, E::Html}, "{CSSDqStr delim=SingleQuote attr=Style}"),
        escaped("<p style='a: image-set(\"", {E::UrlFilter, E::UrlNorm, E::Html},
                "{CSSDqStr delim=SingleQuote urlPart=SchemeOpen attr=Style cssUrlParens=1}"),
        escaped("<p style='a: image-set(\"x", {E::UrlNoColon, E::UrlNorm, E::Html},
                "{CSSDqStr delim=SingleQuote urlPart=SchemeOpen attr=Style cssUrlParens=1}"),
        escaped("<p style='a: image-set(url(x) 1x, \"./x", {E::UrlNorm, E::Html},
                "{CSSDqStr delim=SingleQuote urlPart=PreQuery attr=Style cssUrlParens=1}"),
        escaped("<p style='a: src(\"x#", {E::UrlQuery, E::Html},
                "{CSSDqStr delim=SingleQuote urlPart=QueryOrFrag attr=Style cssUrlParens=1}"),
        escaped("<style>@import \"/", {E::UrlPathStart, E::CssUrlNorm},
                "{CSSDqStr urlPart=PreQuery element=Style cssImport=true}"),
        escaped("<style>@import url(\"/x\"); a { b: \"", {E::CssEsc}, "{CSSDqStr element=Style}"),
        escaped("<style>a { b: url(", {E::UrlFilter, E::CssUrlNorm},
                "{CSSURL urlPart=SchemeOpen element=Style}"),
        escaped("<style>a { b: url(/", {E::UrlPathStart, E::CssUrlNorm},
                "{CSSURL urlPart=PreQuery element=Style}"),
        escaped("<style>a { b: url(//cdn.example", {E::UrlAfterHost, E::CssUrlNorm},
                "{CSSURL urlPart=Authority element=Style}"),
        escaped("<p style='b: url(./x", {E::UrlNorm, E::Html},
                "{CSSURL delim=SingleQuote urlPart=PreQuery attr=Style}"),
        escaped("<p fill='", {E::CssValue, E::Html}, "{CSS delim=SingleQuote attr=Style}"),
        escaped("<path clip-path='url(/", {E::UrlPathStart, E::UrlNorm, E::Html},
                "{CSSURL delim=SingleQuote urlPart=PreQuery attr=Style}"),
        silent("<style>/* ", "{CSSBlockCmt element=Style}")),
    testsupport::namedBy(&PlanCase::prefix));

// Scans a prefix and then overwrites one field with Unknown, the value the Joins cases below get
// when two branches differ. An unknown URL part is refused, in a link as in an @import string,
// because the right URL escaper cannot be chosen.
TEST(Plans, ContextsThatOnlyJoinsMake) {
  Context url = at("<a href=\"");
  url.urlPart = tmpl::UrlPart::Unknown;
  EXPECT_EQ(tmpl::planAction(url, "{{.H}}").error(), "{{.H}} appears in an ambiguous context within a URL");
  Context css = at("<style>@import '");
  css.urlPart = tmpl::UrlPart::Unknown;
  EXPECT_EQ(tmpl::planAction(css, "{{.C}}").error(), "{{.C}} appears in an ambiguous context within a URL");
  Context js = at("<script>");
  js.jsCtx = tmpl::JsCtx::Unknown;  // a value is still fine here; only a `/` is ambiguous
  EXPECT_EQ(tmpl::planAction(js, "{{.X}}")->chain, std::vector<Escaper>{Escaper::JsVal});
  // An error context passes its own message on instead of gaining a new one, so the first failure
  // is the one reported.
  EXPECT_EQ(tmpl::planAction(tmpl::errorContext("earlier"), "{{.X}}").error(), "earlier");
}

// Two branch texts, each scanned from the start of a page, and the context that must hold after
// the block they belong to.
struct JoinCase {
  std::string a;
  std::string b;
  std::string keyword;
  std::string printed;  // of the joined context, or its error description
};

class Joins : public testing::TestWithParam<JoinCase> {};

// The swapped call is compared only on whether it fails, because the mismatch message lists the
// contexts in the order of the branches.
TEST_P(Joins, BranchEnds) {
  const JoinCase& c = GetParam();
  const Context j = tmpl::join(at(c.a), at(c.b), c.keyword);
  EXPECT_EQ(j.state == State::Error ? j.err : j.str(), c.printed);
  // The order of the branches does not decide whether they join.
  EXPECT_EQ(tmpl::join(at(c.b), at(c.a), c.keyword).state == State::Error, j.state == State::Error);
}

// Some differences still join: a URL in its query on one side and its path on the other gives
// urlPart=Unknown, and a script ending in a against one ending in a+ gives jsCtx=Unknown, as a
// slash would divide after the first and open a regular expression after the second. Page text
// against an open tag, or a URL against a plain attribute, does not join. Nor do template
// expressions with braces [0] and [1], where the next closing brace would end different things.
INSTANTIATE_TEST_SUITE_P(
    Cases, Joins,
    testing::Values(
        JoinCase{"<p>", "x", "if", "{Text}"},
        JoinCase{"<a href='/foo?a=", "<a href='/bar/", "if",
                 "{URL delim=SingleQuote urlPart=Unknown attr=URL}"},
        JoinCase{"<script>a", "<script>a+", "if", "{JS jsCtx=Unknown element=Script}"},
        JoinCase{"<a b=", "<a b=x", "if", "{Attr delim=SpaceOrTagEnd}"},
        JoinCase{"<a b ", "<a ", "with", "{Tag}"},
        // A valueless attribute in one branch only: the tag goes on, and no name may be glued on after it.
        JoinCase{"<option value=\"x\" selected", "<option value=\"x\"", "if", "{Tag nameOpen=true}"},
        JoinCase{"<option selected", "<option ", "if", "{Tag nameOpen=true}"},
        // Content is plain only when every branch named the <meta>, and none made it a pragma.
        JoinCase{"<meta name=x ", "<meta ", "if", "{Tag element=Meta}"},
        JoinCase{"<meta name=x http-equiv=refresh ", "<meta name=x ", "with",
                 "{Tag element=Meta metaNamed=true metaPragma=true}"},
        JoinCase{"", "<a", "if", "{{if}} branches end in different contexts: {Text}, {Tag nameOpen=true}"},
        JoinCase{"", "<a", "with",
                 "{{with}} branches end in different contexts: {Text}, {Tag nameOpen=true}"},
        JoinCase{"<a href='", "<a title='", "if",
                 "{{if}} branches end in different contexts: {URL delim=SingleQuote attr=URL}, {Attr "
                 "delim=SingleQuote}"},
        JoinCase{
            "<script>`${", "<script>`${ {", "if",
            "{{if}} branches end in different contexts: {JS jsBraces=[0] element=Script}, {JS jsBraces=[1] "
            "element=Script}"}),
    testsupport::namedBy(&JoinCase::a));

TEST(Joins, DynamicNameBranchJoinsTheOpenTagName) {
  // <input{{if .T}} {{"checked"}}{{end}} name=n>
  const Context before = at("<input");
  // The space comes first because an action directly after input would be refused as glued to the
  // tag name.
  const Context body = tmpl::planAction(tmpl::contextAfterText(before, " ").after, "{{\"checked\"}}")->after;
  // There is no else, so the context before the block stands for the branch not taken.
  const Context joined = tmpl::join(body, before, "if");
  // nameOpen stays set because the skipped branch ends right at input. The space that starts the
  // next text closes the name, and the closing bracket then brings the page back to text.
  EXPECT_EQ(joined.str(), "{Tag nameOpen=true}");
  EXPECT_EQ(tmpl::contextAfterText(joined, " name=n>").after.str(), "{Text}");
}

// The failed branch's message comes through unchanged from either side; a mismatch message would
// hide the real cause.
TEST(Joins, AnErrorSideWins) {
  const Context failed = tmpl::errorContext("inner");
  EXPECT_EQ(tmpl::join(failed, Context{}, "if").err, "inner");
  EXPECT_EQ(tmpl::join(Context{}, failed, "if").err, "inner");
}

struct EndCase {
  std::string text;
  // An empty optional means the page may end here.
  std::optional<std::string> error;
};

class EndOfPage : public testing::TestWithParam<EndCase> {};

TEST_P(EndOfPage, OnlyPlainTextMayEndAPage) {
  EXPECT_EQ(tmpl::endOfPageError(at(GetParam().text)), GetParam().error) << GetParam().text;
}

// Closed elements return the context to text, so the second case passes. The unfinished ones fail
// with their context printed: an unquoted value can still grow, so c=x is as open as a title
// attribute missing its end quote, and a bare script or title element still awaits its end tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfPage,
    testing::Values(EndCase{"", std::nullopt}, EndCase{"<p>x</p><script>a</script>", std::nullopt},
                    EndCase{"<a b=1 c=x", "ends in a non-text context: {Attr delim=SpaceOrTagEnd}"},
                    EndCase{"<div title=\"x", "ends in a non-text context: {Attr delim=DoubleQuote}"},
                    EndCase{"<script>", "ends in a non-text context: {JS element=Script}"},
                    EndCase{"<title>", "ends in a non-text context: {RCDATA element=Title}"},
                    EndCase{"<!--", "ends in a non-text context: {HTMLComment}"},
                    EndCase{"<a", "ends in a non-text context: {Tag nameOpen=true}"}),
    testsupport::namedBy(&EndCase::text));

// Texts at even indexes and text values at odd ones, through scanning, planning and escaping.
std::expected<std::string, std::string> page(const std::vector<std::string>& parts) {
  // One context travels through the whole page: a literal part is scanned from it, a value is
  // planned in it, and both leave the context the next part starts from. The first failure, in
  // scanning, in planning or at the end of the page, is returned in place of the output.
  Context c;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A page that begins with a value has an empty text at index 0, as H5 does: "", then the value
    // 10$, then the next text.
    if (i % 2 == 0) {
      auto r = tmpl::contextAfterText(c, parts[i]);
      if (r.after.state == State::Error) return std::unexpected(r.after.err);
      // The scanner's output is added, not parts[i], because scanning may rewrite the text: H9's
      // comment opener is dropped, and H6's lone opening bracket comes out as &lt;.
      out += r.output;
      c = std::move(r.after);
      continue;
    }
    auto plan = tmpl::planAction(c, "{{.X}}");
    if (!plan) return std::unexpected(plan.error());
    // Values in a comment add nothing, yet the context still has to move on below.
    if (!plan->emitNothing) tmpl::applyChain(plan->chain, parts[i], out);
    c = plan->after;
  }
  // Catches what no single part can show, such as B4, where the last part is empty and the
  // attribute value is still open.
  if (auto err = tmpl::endOfPageError(c)) return std::unexpected(*err);
  return out;
}

struct PageCase {
  // Becomes the test's name, so within one group it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::vector<std::string> parts;
  std::string expected;  // the output, or the error description
  bool ok = true;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class Pages : public testing::TestWithParam<PageCase> {};

TEST_P(Pages, Output) {
  const PageCase& c = GetParam();
  const auto out = page(c.parts);
  if (c.ok) {
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.expected);
  } else {
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error(), c.expected);
  }
}

// In H6 the text's opening bracket is written as &lt;, so the value script cannot complete a tag.
// An unquoted value has its space and equals sign encoded (A3), and an empty one becomes ZunsafeZ
// (A5), as the attribute could otherwise take what follows for its value; in quotes empty stays
// empty (A4). In A6 and A7 the names onchange and src are replaced, so the value after them is
// only plain attribute text. A9 and A10 fail when the action is planned, B4 and B5 at the end of
// the page.
INSTANTIATE_TEST_SUITE_P(
    Html, Pages,
    testing::Values(
        PageCase{"H1", {"Hello, ", "<Cincinnati>", "!"}, "Hello, &lt;Cincinnati&gt;!"},
        PageCase{"H5",
                 {"", "10$", "<", "script src,evil.org/pwnd.js", "..."},
                 "10$&lt;script src,evil.org/pwnd.js..."},
        PageCase{
            "H6", {"<", "script", ">", "doEvil()", "</", "script", ">"}, "&lt;script>doEvil()&lt;/script>"},
        PageCase{"H7", {"<title>", "<Hello>", "</title>"}, "<title>&lt;Hello&gt;</title>"},
        PageCase{
            "H8", {"<textarea><", "/textarea ", "...</textarea>"}, "<textarea>&lt;/textarea ...</textarea>"},
        PageCase{"H9", {"<p><!-- ", "<Hello>", " --></p>"}, "<p></p>"},
        PageCase{"A1", {"<a b=1 c=", "<Hello>", ">"}, "<a b=1 c=&lt;Hello&gt;>"},
        PageCase{"A2",
                 {"<input value=\"", "\" onmouseover=\"alert(1)", "\">"},
                 "<input value=\"&#34; onmouseover=&#34;alert(1)\">"},
        PageCase{
            "A3", {"<input value=", "a onfocus=alert(1)", ">"}, "<input value=a&#32;onfocus&#61;alert(1)>"},
        PageCase{"A4", {"<p name=\"", "", "\">"}, "<p name=\"\">"},
        PageCase{"A5", {"<p name=", "", ">"}, "<p name=ZunsafeZ>"},
        PageCase{"A6", {"<input ", "onchange", "=\"", "doEvil()", "\">"}, "<input ZunsafeZ=\"doEvil()\">"},
        PageCase{"A7",
                 {"<img ", "src", "=\"", "javascript:doEvil()", "\">"},
                 "<img ZunsafeZ=\"javascript:doEvil()\">"},
        PageCase{"A9", {"<h", "3", ">"}, "action glued to a tag or attribute name", false},
        PageCase{"A10", {"<a hr", "ef", "=\"x\">"}, "action glued to a tag or attribute name", false},
        PageCase{"B4",
                 {"<a b=1 c=", "<Hello>", ""},
                 "ends in a non-text context: {Attr delim=SpaceOrTagEnd}",
                 false},
        PageCase{"B5",
                 {"<div title=\"", "<Hello>", ""},
                 "ends in a non-text context: {Attr delim=DoubleQuote}",
                 false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// U3 loses its javascript scheme even after leading spaces, but U4 keeps the word because the
// value starts with a slash and its colon belongs to the path. In U9 the value is cut at the
// comma: the first URL stays, the second becomes #ZunsafeZ. MetaPragmaAfterNamedValue must fail,
// as its value was already written as plain text when http-equiv appears; with a literal content
// the same order is allowed. An attribute name written by an action, even lang, counts as a
// possible http-equiv, so the content after it is filtered.
INSTANTIATE_TEST_SUITE_P(
    Urls, Pages,
    testing::Values(
        PageCase{"U1", {"<a href='", "javascript:alert(%22pwned%22)", "'>"}, "<a href='#ZunsafeZ'>"},
        PageCase{"U2", {"<a href=\"", "JavaScript:alert(1)", "\">"}, "<a href=\"#ZunsafeZ\">"},
        PageCase{"U3", {"<a href='  ", "javascript:alert(%22pwned%22)", "'>"}, "<a href='  #ZunsafeZ'>"},
        PageCase{
            "U4", {"<a href=\"", "/javascript:80/foo/bar", "\">"}, "<a href=\"/javascript:80/foo/bar\">"},
        PageCase{"U5", {"<a href='/search?q=", "<Hello>", "'>"}, "<a href='/search?q=%3cHello%3e'>"},
        PageCase{"U6",
                 {"<a href=", "mailto:Muhammed \"The Greatest\" Ali <m.ali@example.com>", ">"},
                 "<a href=mailto:Muhammed%20%22The%20Greatest%22%20Ali%20%3cm.ali@example.com%3e>"},
        PageCase{
            "U7", {"<a href=\"tel:", "+31 6 12345678", "\">"}, "<a href=\"tel:&#43;31%206%2012345678\">"},
        PageCase{"U9",
                 {"<img srcset=\"", "/not-an-image#,javascript:alert(1)", "\">"},
                 "<img srcset=\"/not-an-image#,#ZunsafeZ\">"},
        PageCase{"U10",
                 {"<meta http-equiv=\"refresh\" content=\"0;url=", "javascript:alert(1)", "\">"},
                 "<meta http-equiv=\"refresh\" content=\"0;url=#ZunsafeZ\">"},
        // A named <meta> is metadata, never a refresh: its content is a plain value.
        PageCase{"MetaNamedValue",
                 {"<meta name=\"x\" content=\"", "0;URL=http://evil.example", "\">"},
                 "<meta name=\"x\" content=\"0;URL=http://evil.example\">"},
        PageCase{"MetaCharsetValue",
                 {"<meta charset=utf-8 content=\"", "3D <Hulp>", "\">"},
                 "<meta charset=utf-8 content=\"3D &lt;Hulp&gt;\">"},
        PageCase{"MetaNamedPragma",
                 {"<meta name=\"x\" http-equiv=\"refresh\" content=\"", "0;URL=http://evil.example", "\">"},
                 "<meta name=\"x\" http-equiv=\"refresh\" content=\"ZunsafeZ\">"},
        PageCase{"MetaPragmaThenName",
                 {"<meta http-equiv=\"refresh\" name=\"x\" content=\"", "0;//evil.example", "\">"},
                 "<meta http-equiv=\"refresh\" name=\"x\" content=\"ZunsafeZ\">"},
        PageCase{"MetaContentBeforeName",
                 {"<meta content=\"", "0;URL=http://evil.example", "\" name=\"x\">"},
                 "<meta content=\"ZunsafeZ\" name=\"x\">"},
        PageCase{"MetaPragmaAfterNamedValue",
                 {"<meta name=x content=\"", "0;//evil.example", "\" HTTP-EQUIV=refresh>"},
                 "http-equiv after a <meta content> holding an action, which was escaped as plain text",
                 false},
        PageCase{"MetaPragmaAfterNamedLiteral",
                 {"<meta name=x content=\"0;/next\" http-equiv=refresh>"},
                 "<meta name=x content=\"0;/next\" http-equiv=refresh>"},
        PageCase{"MetaPragmaAfterDynamicName",
                 {"<meta name=x ", "lang", "=nl content=\"", "0;//evil.example", "\">"},
                 "<meta name=x lang=nl content=\"ZunsafeZ\">"},
        PageCase{"MetaNextTagStartsOver",
                 {"<meta name=x><meta content=\"", "0;//evil.example", "\">"},
                 "<meta name=x><meta content=\"ZunsafeZ\">"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// In J1 the value stands alone in the script, so JsVal adds the quotes itself and Html writes them
// as &#34;. In J3 the text's own &quot; has already opened a string, so only the contents are
// escaped. J7 and J13 differ in how the slash is read: after an opening parenthesis it starts a
// regular expression, after if (ok) it counts as division, so J13's value becomes a whole quoted
// string. J12 fails on the text's trailing backslash, before its value is planned.
INSTANTIATE_TEST_SUITE_P(
    Script, Pages,
    testing::Values(
        PageCase{"J1",
                 {"<button onclick='alert(", "<Hello>", ")'>"},
                 "<button onclick='alert(&#34;\\u003cHello\\u003e&#34;)'>"},
        PageCase{"J3",
                 {"<button onclick='alert(&quot;", "<Hello>", "&quot;)'>"},
                 "<button onclick='alert(&quot;\\u003cHello\\u003e&quot;)'>"},
        PageCase{"J4",
                 {"<script>var x = \"", "</script><script>alert(1)</script>", "\";</script>"},
                 "<script>var x = "
                 "\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
        PageCase{"J5",
                 {"<script>var s = '", "';alert(1);'", "';</script>"},
                 "<script>var s = '\\u0027;alert(1);\\u0027';</script>"},
        PageCase{"J6",
                 {"<script>var a = `", "${ asd `` }", "`</script>"},
                 "<script>var a = `\\u0024\\u007b asd \\u0060\\u0060 \\u007d`</script>"},
        PageCase{"J7",
                 {"<button onclick='alert(/", "foo+bar", "/.test(\"\"))'>"},
                 "<button onclick='alert(/foo\\u002bbar/.test(\"\"))'>"},
        PageCase{"J12",
                 {"<a onclick=\"alert('Hello \\", "x", "')\">"},
                 "unfinished escape sequence in JS string: \"Hello \\\\\"",
                 false},
        PageCase{"J13",
                 {"<script>if (ok) /", "./;alert(1);var q=/.", "/.test(s)</script>"},
                 "<script>if (ok) /\".\\/;alert(1);var q=\\/.\"/.test(s)</script>"},
        PageCase{"InComment", {"<script>/* ", "x", " */</script>"}, "<script> </script>"},
        PageCase{"ScriptLiteralBeforeValue",
                 {"<script>x = '<", "script", "'</script>"},
                 "<script>x = '\\x3Cscript'</script>"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Simple colours pass unchanged, but C2's expression(...) and C5's closing brace and tag turn the
// whole value into ZunsafeZ. C3 and C4 are both strings: inside url( the javascript scheme gives
// #ZunsafeZ, while a plain string keeps the address as text with its special characters as hex
// escapes. An escape is followed by a space where the next character would be read as another hex
// digit: (1 becomes \28 1, but a slash before o is just \2f.
INSTANTIATE_TEST_SUITE_P(
    Style, Pages,
    testing::Values(
        PageCase{"C1",
                 {"<p style=\"color: ", "#8ff", "; background: ", "#000", "\">"},
                 "<p style=\"color: #8ff; background: #000\">"},
        PageCase{
            "C2", {"<p style=\"width: ", "expression(alert(1337))", "\">"}, "<p style=\"width: ZunsafeZ\">"},
        PageCase{"C3",
                 {"<a style=\"background: url('", "javascript:alert(1337)", "')\">"},
                 "<a style=\"background: url('#ZunsafeZ')\">"},
        PageCase{
            "C4",
            {"<a style=\"background: '", "http://oreilly.com/O'Reilly Animals(1)<2>;{}.html", "'\">"},
            "<a style=\"background: "
            "'http\\3a\\2f\\2foreilly.com\\2fO\\27Reilly Animals\\28 1\\29\\3c 2\\3e\\3b\\7b\\7d.html'\">"},
        PageCase{"C5",
                 {"<style>p { color: ", "red;}</style><script>alert(1)</script>", " }</style>"},
                 "<style>p { color: ZunsafeZ }</style>"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace

// Takes the same rules through parsing and executing whole templates, with the joins coming from
// real if blocks.
TEST(Joins, OptionalValuelessAttributeRenders) {
  auto set = tmpl::parseSources({{"z.html", R"(<option value="a"{{if .}} selected{{end}}>A</option>)"},
                                 {"glued.html", R"(<option{{if .}} selected{{end}}{{.}}>)"}});
  // Both sources parse, glued.html included: its error comes from execute.
  ASSERT_TRUE(set.has_value());
  for (bool chosen : {true, false}) {
    std::string out;
    ASSERT_FALSE((*set)->execute("z.html", tmpl::Value::boolean(chosen), out).has_value());
    EXPECT_EQ(out, chosen ? R"(<option value="a" selected>A</option>)" : R"(<option value="a">A</option>)");
  }
  std::string out;
  // The if block ends right after a name in either branch, selected or option, so the {{.}} that
  // follows would extend that name and is refused.
  auto err = (*set)->execute("glued.html", tmpl::Value::boolean(true), out);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("action glued to a tag or attribute name"), std::string::npos) << err->message;
}
