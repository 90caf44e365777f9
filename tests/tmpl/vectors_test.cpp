// Whole templates through parsing, analysis and rendering: every inserted value is escaped for its place in
// the HTML, and templates whose escaping can't be worked out fail without output.

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

// Cases are written as positional aggregates, so the order of the members matters. `withList`
// comes last and has a default so that a case needing the ordinary data can leave it out.
struct VectorCase {
  // Becomes part of the googletest name, so it must be unique within its group and consist of
  // letters, digits and underscores.
  const char* name;
  std::string main;                                          // z.html
  // The names are what `{{template "..."}}` in `main`, or in another fragment, calls. Most cases
  // have none and pass an empty list.
  std::vector<std::pair<std::string, std::string>> defines;  // further templates: name, body
  // Chooses how `expected` is used: true demands exactly that output, false demands a failure
  // whose message contains it.
  bool ok;
  std::string expected;   // output, or a part of the error message
  // The list has the Label and Next fields that the recursive case B9 walks through.
  bool withList = false;  // run with the list L instead of D
};
// Keeps failure messages short: without it googletest would print the struct's bytes. It is found
// through the namespace of VectorCase, so it must stay beside it.
void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

// Runs one case from source text to output. It returns void because the ASSERT macros leave the
// function with a plain return; that ends only this function, which is enough since the tests do
// nothing after calling it.
void check(const VectorCase& c) {
  // The file name is also the template's name: it is what execute is asked for below and what
  // error messages quote.
  std::vector<std::pair<std::string, std::string>> files{{"z.html", c.main}};
  std::string extra;
  for (const auto& [name, body] : c.defines) extra += "{{define \"" + name + "\"}}" + body + "{{end}}";
  // The fragments share a second file, so an error inside one of them carries that file's name
  // instead of z.html. Without fragments the set holds z.html alone.
  if (!extra.empty()) files.emplace_back("zz-fragments.html", extra);
  // Declared at function level, so it still exists when execute runs below.
  fixtures::D d;
  tmpl::Value data = c.withList ? tmpl::record(fixtures::listL()) : tmpl::record(d);
  auto set = tmpl::parseSources(files);
  // Parsing must succeed even in the cases that expect a failure: refusals come from the later
  // analysis, including the call to a template that does not exist.
  ASSERT_TRUE(set.has_value()) << set.error().message;
  std::string out;
  // Escaping faults surface here and not in parseSources. An empty optional means success, and the
  // text is collected in `out`.
  auto err = (*set)->execute("z.html", data, out);
  if (c.ok) {
    // A failed render stops the case here, so the error message is shown instead of a confusing
    // difference in output.
    ASSERT_FALSE(err.has_value()) << err->message;
    EXPECT_EQ(out, c.expected);
  } else {
    // When a template that should be refused is accepted, the failure shows what it rendered.
    ASSERT_TRUE(err.has_value()) << out;
    // Only a part has to match, so a case can leave out the template name and line in front, or
    // spell them out as B4 does.
    EXPECT_NE(err->message.find(c.expected), std::string::npos) << err->message;
    // The kind tells a refusal by the escaper apart from a failure with another cause that happens
    // to contain the same words.
    EXPECT_EQ(err->kind, tmpl::Error::Escape) << err->message;
    // A refused template writes nothing, even if the fault lies behind text that could have been
    // written, so no partial page gets out.
    EXPECT_EQ(out, "");
  }
}

// Names each test after its case; without it googletest would number them. The parameter is
// generic because googletest passes its own info type, whose `param` is the VectorCase.
auto caseName = [](const auto& testInfo) { return std::string(testInfo.param.name); };

// Each group has its own fixture, though none adds anything to it, so that groups show up as
// separate suites and can be run alone.
class HtmlText : public testing::TestWithParam<VectorCase> {};
TEST_P(HtmlText, Escapes) { check(GetParam()); }
// H5 and H6 show a literal `<` in front of an action. The text ends before any tag name, so the
// `<` is escaped and the value is rendered as page text; it can't become a tag name. The literal
// `>` stays as it is. H8 is the same inside a textarea, where `<` followed by the value `/textarea
// ` would otherwise end the element. In H3 the `+` of the phone number is written as `&#43;`,
// while numbers and booleans come out as plain text. In H9 the action disappears with its comment.
INSTANTIATE_TEST_SUITE_P(
    Vectors, HtmlText,
    testing::Values(
        VectorCase{"H1", "Hello, {{.C}}!", {}, true, "Hello, &lt;Cincinnati&gt;!"},
        VectorCase{"H2", "{{.S}}", {}, true, "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        VectorCase{"H3", "{{.P}} {{.N}} {{.T}}", {}, true, "&#43;31 6 12345678 42 true"},
        VectorCase{"H4", "<!DOCTYPE html>Hello, World!", {}, true, "<!DOCTYPE html>Hello, World!"},
        VectorCase{"H5",
                   "{{\"10$\"}}<{{\"script src,evil.org/pwnd.js\"}}...",
                   {},
                   true,
                   "10$&lt;script src,evil.org/pwnd.js..."},
        VectorCase{"H6",
                   "<{{\"script\"}}>{{\"doEvil()\"}}</{{\"script\"}}>",
                   {},
                   true,
                   "&lt;script>doEvil()&lt;/script>"},
        VectorCase{"H7", "<title>{{.H}}</title>", {}, true, "<title>&lt;Hello&gt;</title>"},
        VectorCase{"H8",
                   "<textarea><{{\"/textarea \"}}...</textarea>",
                   {},
                   true,
                   "<textarea>&lt;/textarea ...</textarea>"},
        VectorCase{"H9", "<p><!-- {{.H}} --></p>", {}, true, "<p></p>"}),
    caseName);

// The delimiter decides how much must be escaped. In quotes, A2 only needs its quotes written as
// `&#34;`; the spaces and the `=` can stay, since they can't end the value. Without quotes they
// would, so A3 turns `a onfocus=alert(1)` into `a&#32;onfocus&#61;alert(1)`.
class Attributes : public testing::TestWithParam<VectorCase> {};
// A name written by an action can't be classified before rendering, so its value is escaped as
// plain text. That holds only if the name has no special meaning: A6 and A7 replace `onchange` and
// `src` by ZunsafeZ, whereas A8 lets `checked` through.
TEST_P(Attributes, Escapes) { check(GetParam()); }
// A4 and A5 differ only in the quotes. An empty value is fine between quotes, but unquoted it
// would make the browser take what follows as the value, so ZunsafeZ is written instead. In A8 the
// text after the branch begins with a space, which ends the open name in both branches: `input`
// when nothing was written and `checked` when it was. A9 and A10 put an action in the middle of a
// literal name, which is refused because the finished name would depend on the data.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Attributes,
    testing::Values(
        VectorCase{"A1", "<a b=1 c={{.H}}>", {}, true, "<a b=1 c=&lt;Hello&gt;>"},
        VectorCase{
            "A2", "<input value=\"{{.Q}}\">", {}, true, "<input value=\"&#34; onmouseover=&#34;alert(1)\">"},
        VectorCase{"A3",
                   "<input value={{\"a onfocus=alert(1)\"}}>",
                   {},
                   true,
                   "<input value=a&#32;onfocus&#61;alert(1)>"},
        VectorCase{"A4", "<p name=\"{{.E}}\">", {}, true, "<p name=\"\">"},
        VectorCase{"A5", "<p name={{.E}}>", {}, true, "<p name=ZunsafeZ>"},
        VectorCase{
            "A6", "<input {{\"onchange\"}}=\"{{\"doEvil()\"}}\">", {}, true, "<input ZunsafeZ=\"doEvil()\">"},
        VectorCase{"A7",
                   "<img {{\"src\"}}=\"{{\"javascript:doEvil()\"}}\">",
                   {},
                   true,
                   "<img ZunsafeZ=\"javascript:doEvil()\">"},
        VectorCase{
            "A8", "<input{{if .T}} {{\"checked\"}}{{end}} name=n>", {}, true, "<input checked name=n>"},
        VectorCase{"A9", "<h{{3}}>", {}, false, "action glued to a tag or attribute name"},
        VectorCase{
            "A10", "<a hr{{\"ef\"}}=\"{{.J}}\">", {}, false, "action glued to a tag or attribute name"},
        VectorCase{
            "A11", "<input type=button value=onclick=>", {}, false, "\"=\" in unquoted attr: \"onclick=\""}),
    caseName);

// Where a value begins the URL it may choose the scheme, so it is filtered first and then escaped.
// A value that fails becomes `#ZunsafeZ`, which only points within the page. U2 shows that letter
// case is ignored, and U3 that literal spaces in front do not count as the start of the URL.
class Urls : public testing::TestWithParam<VectorCase> {};
// U4 passes unchanged, because a colon after a slash belongs to the path and can't end a scheme.
TEST_P(Urls, Escapes) { check(GetParam()); }
// The position in the URL sets the encoding. A whole URL keeps its structure, so U6 encodes the
// spaces, quotes and angle brackets but leaves `:` and `@`. In a query, U5 encodes the value as
// data. U7 needs two layers: spaces become %20 for the URL and the `+` becomes `&#43;` for the
// HTML. U8 fails because one branch ends in a query and the other in a path, and the value after
// them would need a different encoding in each. U9 filters the candidates of a srcset one by one,
// so the first survives and the second is replaced.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Urls,
    testing::Values(
        VectorCase{
            "U1", "<a href='{{\"javascript:alert(%22pwned%22)\"}}'>", {}, true, "<a href='#ZunsafeZ'>"},
        VectorCase{"U2", "<a href=\"{{\"JavaScript:alert(1)\"}}\">", {}, true, "<a href=\"#ZunsafeZ\">"},
        VectorCase{
            "U3", "<a href='  {{\"javascript:alert(%22pwned%22)\"}}'>", {}, true, "<a href='  #ZunsafeZ'>"},
        VectorCase{"U4",
                   "<a href=\"{{\"/javascript:80/foo/bar\"}}\">",
                   {},
                   true,
                   "<a href=\"/javascript:80/foo/bar\">"},
        VectorCase{"U5", "<a href='/search?q={{.H}}'>", {}, true, "<a href='/search?q=%3cHello%3e'>"},
        VectorCase{"U6",
                   "<a href={{\"mailto:Muhammed \\\"The Greatest\\\" Ali <m.ali@example.com>\"}}>",
                   {},
                   true,
                   "<a href=mailto:Muhammed%20%22The%20Greatest%22%20Ali%20%3cm.ali@example.com%3e>"},
        VectorCase{"U7", "<a href=\"tel:{{.P}}\">", {}, true, "<a href=\"tel:&#43;31%206%2012345678\">"},
        VectorCase{"U8",
                   "<a href=\"{{if .F}}/foo?a={{else}}/bar/{{end}}{{.H}}\">",
                   {},
                   false,
                   "appears in an ambiguous context within a URL"},
        VectorCase{"U9",
                   "<img srcset=\"{{\"/not-an-image#,javascript:alert(1)\"}}\">",
                   {},
                   true,
                   "<img srcset=\"/not-an-image#,#ZunsafeZ\">"},
        VectorCase{"U10",
                   "<meta http-equiv=\"refresh\" content=\"0;url={{.J}}\">",
                   {},
                   true,
                   "<meta http-equiv=\"refresh\" content=\"0;url=#ZunsafeZ\">"}),
    caseName);

// In code a value is written as a complete JS literal, and inside a string, template or regexp as
// just its characters. J1 therefore adds quotes of its own, written `&#34;` because it sits in an
// attribute, and J3 does not, since the template already has `&quot;` on both sides.
class JavaScript : public testing::TestWithParam<VectorCase> {};
// Numbers get a space on each side, as in `alert( 42 )`, so they can't merge with a neighbouring
// token.
TEST_P(JavaScript, Escapes) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Vectors, JavaScript,
    testing::Values(
        VectorCase{"J1",
                   "<button onclick='alert({{.H}})'>",
                   {},
                   true,
                   "<button onclick='alert(&#34;\\u003cHello\\u003e&#34;)'>"},
        VectorCase{"J2", "<button onclick='alert({{.N}})'>", {}, true, "<button onclick='alert( 42 )'>"},
        VectorCase{"J3",
                   "<button onclick='alert(&quot;{{.H}}&quot;)'>",
                   {},
                   true,
                   "<button onclick='alert(&quot;\\u003cHello\\u003e&quot;)'>"},
        VectorCase{
            "J4",
            "<script>var x = \"{{.S}}\";</script>",
            {},
            true,
            "<script>var x = "
            "\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
        VectorCase{"J5",
                   "<script>var s = '{{\"';alert(1);'\"}}';</script>",
                   {},
                   true,
                   "<script>var s = '\\u0027;alert(1);\\u0027';</script>"},
        VectorCase{"J6",
                   "<script>var a = `{{.I}}`</script>",
                   {},
                   true,
                   "<script>var a = `\\u0024\\u007b asd \\u0060\\u0060 \\u007d`</script>"},
        VectorCase{"J7",
                   "<button onclick='alert(/{{\"foo+bar\"}}/.test(\"\"))'>",
                   {},
                   true,
                   "<button onclick='alert(/foo\\u002bbar/.test(\"\"))'>"},
        VectorCase{
            "J8",
            "<script>var a = \"asd < 123 <!-- 456 < fgh <script jkl < 789 </script\"</script>",
            {},
            true,
            "<script>var a = \"asd < 123 \\x3C!-- 456 < fgh \\x3Cscript jkl < 789 \\x3C/script\"</script>"},
        VectorCase{"J9", "<script>var a/*b*//c\nd</script>", {}, true, "<script>var a /c\nd</script>"},
        VectorCase{
            "J10", "<script>{{if true}}var x = 1{{end}}</script>", {}, true, "<script>var x = 1</script>"},
        VectorCase{"J11",
                   "<script>{{if false}}var x = 1{{end}}/-{{\"1.5\"}}/i.test(x)</script>",
                   {},
                   false,
                   "'/' could start a division or regexp: \"/-\""},
        VectorCase{
            "J12", "<a onclick=\"alert('Hello \\", {}, false, "unfinished escape sequence in JS string"},
        VectorCase{"J13",
                   "<script>if (ok) /{{\"./;alert(1);var q=/.\"}}/.test(s)</script>",
                   {},
                   true,
                   "<script>if (ok) /\".\\/;alert(1);var q=\\/.\"/.test(s)</script>"}),
    caseName);

// A value outside quotes and `url(` is not escaped but checked: it passes whole, like `#8ff`, or
// is replaced by ZunsafeZ. C2 fails on its expression and C5 on the characters that would end the
// rule and the style element.
class Css : public testing::TestWithParam<VectorCase> {};
// Inside `url(` the URL rules apply, so C3 gets `#ZunsafeZ`, which keeps the surrounding CSS
// valid.
TEST_P(Css, Escapes) { check(GetParam()); }
// C4 shows the hex escapes in a string. CSS reads an escape for as long as hex digits follow, so a
// space is added when the next character is one: `(1` becomes `\28 1`, because `\281` would be a
// single other character. Before the `o` after the slashes, or before `.html`, no space is needed.
// When the browser reads the space it drops it as part of the escape, so the text keeps its
// meaning.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Css,
    testing::Values(
        VectorCase{"C1",
                   "<p style=\"color: {{\"#8ff\"}}; background: {{\"#000\"}}\">",
                   {},
                   true,
                   "<p style=\"color: #8ff; background: #000\">"},
        VectorCase{"C2",
                   "<p style=\"width: {{\"expression(alert(1337))\"}}\">",
                   {},
                   true,
                   "<p style=\"width: ZunsafeZ\">"},
        VectorCase{"C3",
                   "<a style=\"background: url('{{\"javascript:alert(1337)\"}}')\">",
                   {},
                   true,
                   "<a style=\"background: url('#ZunsafeZ')\">"},
        VectorCase{
            "C4",
            "<a style=\"background: '{{\"http://oreilly.com/O'Reilly Animals(1)<2>;{}.html\"}}'\">",
            {},
            true,
            "<a style=\"background: "
            "'http\\3a\\2f\\2foreilly.com\\2fO\\27Reilly Animals\\28 1\\29\\3c 2\\3e\\3b\\7b\\7d.html'\">"},
        VectorCase{"C5",
                   "<style>p { color: {{\"red;}</style><script>alert(1)</script>\"}} }</style>",
                   {},
                   true,
                   "<style>p { color: ZunsafeZ }</style>"}),
    caseName);

// The analysis runs over the whole template before anything is written, so these results depend on
// the contexts and not on which branch the data takes. A missing `{{else}}` counts as a branch
// that leaves the context as it was, which is why B1 and B3 fail: one way ends in {Text}, the
// other inside a tag.
class BranchesAndCalls : public testing::TestWithParam<VectorCase> {};
// B4 and B5 are refused even though each action could be escaped: a page that stops inside a tag
// would let whatever follows it be read as part of that tag.
TEST_P(BranchesAndCalls, Escapes) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Vectors, BranchesAndCalls,
    testing::Values(
        VectorCase{"B1", "{{if .T}}<a{{end}}", {}, false, "{{if}} branches end in different contexts"},
        VectorCase{"B2",
                   "<a {{if .T}}href='{{else}}title='{{end}}{{.H}}'>",
                   {},
                   false,
                   "{{if}} branches end in different contexts"},
        VectorCase{"B3", "{{with .H}}<a{{end}}", {}, false, "{{with}} branches end in different contexts"},
        VectorCase{
            "B4",
            "<a b=1 c={{.H}}",
            {},
            false,
            "template: z.html:1: escaping \"z.html\": ends in a non-text context: {Attr delim=SpaceOrTagEnd"},
        VectorCase{"B5", "<div title=\"{{.H}}", {}, false, "ends in a non-text context"},
        VectorCase{"B6",
                   "{{template \"nope\"}}",
                   {},
                   false,
                   "template: z.html:1: escaping \"z.html\": no such template \"nope\""},
        VectorCase{
            "B7",
            "<button onclick=\"title='{{template \"helper\"}}'; ...\">{{template \"helper\"}}</button>",
            {{"helper", "{{11}} of {{\"<100>\"}}"}},
            true,
            "<button onclick=\"title='11 of \\u003c100\\u003e'; ...\">11 of &lt;100&gt;</button>"},
        VectorCase{"B8",
                   "<script>var x={{template \"helper\"}}/{{\"42\"}};</script>",
                   {{"helper", "{{126}}"}},
                   true,
                   "<script>var x= 126 /\"42\";</script>"},
        VectorCase{"B9",
                   "<script>var x = [{{template \"js\" .}}];</script>",
                   {{"js", "{{.Label}}{{with .Next}},{{template \"js\" .}}{{end}}"}},
                   true,
                   "<script>var x = [\"a\",\"b\",\"\\u003cc\\u003e\"];</script>",
                   true},
        VectorCase{"B10",
                   "<script>reverseList = [{{template \"t\"}}]</script>",
                   {{"t", "{{if .Tail}}{{template \"t\" .Tail}}{{end}}{{.Head}}\","}},
                   false,
                   "cannot compute output context for template t"},
        VectorCase{"ErrorInFragmentNamesIt",
                   "<xmp>{{template \"f\" .}}</xmp>",
                   {{"f", "\n{{.H}}"}},
                   false,
                   "template: zz-fragments.html:2: escaping \"f\": action inside <xmp>"},
        VectorCase{"FragmentEndsAnywhere",
                   "<a href=\"{{template \"f\" .}}\">",
                   {{"f", "/x?q={{.H}}"}},
                   true,
                   "<a href=\"/x?q=%3cHello%3e\">"},
        VectorCase{"SameFragmentTwoContexts",
                   "{{template \"f\" .}}<a onclick=\"f({{template \"f\" .}})\">",
                   {{"f", "{{.N}}"}},
                   true,
                   "42<a onclick=\"f( 42 )\">"}),
    caseName);

}  // namespace

namespace {

// Values that a browser, not the scanner's model, showed to run script or load from another host: each one is
// escaped so that it stays inert, or the template is refused where no escaping can make it safe.
class BrowserFindings : public testing::TestWithParam<VectorCase> {};
// Uses the same `check` and VectorCase as the groups above: unnamed namespaces in one source file
// are one namespace, so the second block sees what the first declares.
TEST_P(BrowserFindings, StayInert) { check(GetParam()); }
// The position of a value often decides alone. `/` plus a value starting with `/` would form `//`,
// which names a host, so that one slash becomes %2f while later ones stay; after a complete host
// `//` is just path and is kept. An empty value between two slashes would join them, so ZunsafeZ
// fills the gap. A value right after a host gets a `/` in front, so it can't lengthen the name. In
// a <meta>, attribute order counts: `3D` passes only when a literal name came first, and a later
// http-equiv is refused, even if the content stands in just one branch.
INSTANTIATE_TEST_SUITE_P(
    Vectors, BrowserFindings,
    testing::Values(
        // A scheme made of a value and a literal colon, or of two values.
        VectorCase{"SchemeFromValueAndColon",
                   "<a href=\"{{\"javascript\"}}:{{\"alert(1)\"}}\">",
                   {},
                   false,
                   "could make a scheme"},
        VectorCase{"SchemeFromValueAndSlashes",
                   "<iframe src=\"{{\"javascript\"}}://{{\"%0aalert(1)//\"}}\">",
                   {},
                   false,
                   "could make a scheme"},
        VectorCase{"SchemeFromTwoValues",
                   "<a href=\"{{\"java\"}}{{\"script:alert(1)\"}}\">",
                   {},
                   true,
                   "<a href=\"javascript%3aalert%281%29\">"},
        VectorCase{"SchemeFromLiteralAndValue",
                   "<a href=\"java{{\"script:alert(1)\"}}\">",
                   {},
                   true,
                   "<a href=\"javascript%3aalert%281%29\">"},
        VectorCase{"ValueThenPath",
                   "<a href=\"{{\"https://x.example\"}}/p?q={{.H}}\">",
                   {},
                   true,
                   "<a href=\"https://x.example/p?q=%3cHello%3e\">"},
        // A value inside a URL whose literal scheme runs script or markup.
        VectorCase{"ValueInJavascriptUrl",
                   "<a href=\"javascript:show('{{\"');alert(1);('\"}}')\">",
                   {},
                   false,
                   "appears in a URL whose scheme is not http, https or one that only names an address"},
        VectorCase{"ValueInDataUrl",
                   "<iframe src=\"data:text/html,{{.H}}\"></iframe>",
                   {},
                   false,
                   "appears in a URL whose scheme is not http, https or one that only names an address"},
        VectorCase{"ValueInVbscriptUrl",
                   "<a href=\"VBScript:{{.H}}\">",
                   {},
                   false,
                   "appears in a URL whose scheme is not http, https or one that only names an address"},
        VectorCase{"ValueInCssJavascriptUrl",
                   "<p style=\"background: url(javascript:{{.H}})\">",
                   {},
                   false,
                   "appears in a URL whose scheme is not http, https or one that only names an address"},
        // SVG animation values take the kind of the attribute they animate.
        VectorCase{"SvgSetTo",
                   "<svg><a><set attributeName=\"href\" to=\"{{.J}}\"/></a></svg>",
                   {},
                   false,
                   "action in the value of an SVG animation is not supported"},
        VectorCase{"SvgAnimateValues",
                   "<svg><animate attributeName=\"href\" values=\"{{.J}}\"/></svg>",
                   {},
                   false,
                   "action in the value of an SVG animation is not supported"},
        VectorCase{"SvgAnimationAttributeAsName",
                   "<svg><set attributeName=\"href\" {{\"to\"}}=\"{{.J}}\"/></svg>",
                   {},
                   true,
                   "<svg><set attributeName=\"href\" ZunsafeZ=\"javascript:alert(1)\"/></svg>"},
        // Character references before a value are decoded as the browser decodes them.
        VectorCase{
            "NamedTabBeforeValue", "<a href=\"&Tab;{{.J}}\">", {}, true, "<a href=\"&Tab;#ZunsafeZ\">"},
        VectorCase{
            "NumericTabBeforeValue", "<a href=\"&#9;{{.J}}\">", {}, true, "<a href=\"&#9;#ZunsafeZ\">"},
        VectorCase{"ControlBeforeValue", "<a href=\"&#1;{{.J}}\">", {}, true, "<a href=\"&#1;#ZunsafeZ\">"},
        VectorCase{"NamedColonInLiteralScheme",
                   "<a href=\"javascript&colon;{{.H}}\">",
                   {},
                   false,
                   "appears in a URL whose scheme is not http, https or one that only names an address"},
        VectorCase{"TabInsideLiteralScheme",
                   "<a href=\"java&NewLine;script:{{.H}}\">",
                   {},
                   false,
                   "appears in a URL whose scheme is not http, https or one that only names an address"},
        // A value after a leading `/` stays a path.
        VectorCase{"ValueAfterLeadingSlash",
                   "<script src=\"/{{\"/evil.example/x\"}}.js\"></script>",
                   {},
                   true,
                   "<script src=\"/%2fevil.example/x.js\"></script>"},
        VectorCase{"BackslashAfterLeadingSlash",
                   "<base href=\"/{{\"\\\\evil.example\"}}/\">",
                   {},
                   true,
                   "<base href=\"/%5cevil.example/\">"},
        VectorCase{"EmptyAfterLeadingSlash",
                   "<link href=\"/{{.E}}/evil.example/x.css\">",
                   {},
                   true,
                   "<link href=\"/ZunsafeZ/evil.example/x.css\">"},
        VectorCase{"CssUrlAfterLeadingSlash",
                   "<p style=\"background: url(/{{\"/evil.example/a.png\"}})\">",
                   {},
                   true,
                   "<p style=\"background: url(/%2fevil.example/a.png)\">"},
        // A value that is the whole host chooses where the URL points, as one that begins it does; it can
        // bring nothing but a host.
        VectorCase{"ValueIsTheHost",
                   "<link rel=\"canonical\" href=\"https://{{\"example.nl\"}}/\">",
                   {},
                   true,
                   "<link rel=\"canonical\" href=\"https://example.nl/\">"},
        VectorCase{"ValueIsMoreThanTheHost",
                   "<img src=\"//{{\"evil.example/a.png?\"}}/x.png\">",
                   {},
                   true,
                   "<img src=\"//ZunsafeZ/x.png\">"},
        VectorCase{"UserInfoAsHost",
                   "<img src=\"https://{{\"cdn.example@evil.example\"}}/x.png\">",
                   {},
                   true,
                   "<img src=\"https://ZunsafeZ/x.png\">"},
        // A value after the host begins the path: with anything but `/`, `?` or `#` first, after a `/`.
        VectorCase{"SecondValueInHost",
                   "<img src=\"https://{{\"cdn\"}}{{\".evil.example\"}}/x.png\">",
                   {},
                   true,
                   "<img src=\"https://cdn/.evil.example/x.png\">"},
        // A value may not extend a literal host.
        VectorCase{"ValueAfterOrigin",
                   "<img src=\"https://cdn.example.com{{\".evil.example/x.png\"}}\">",
                   {},
                   true,
                   "<img src=\"https://cdn.example.com/.evil.example/x.png\">"},
        VectorCase{"ValueAfterOriginSlash",
                   "<img src=\"https://cdn.example.com/{{\"/evil.example/x.png\"}}\">",
                   {},
                   true,
                   "<img src=\"https://cdn.example.com//evil.example/x.png\">"},
        // srcset: one candidate's URL and descriptor are separate places.
        VectorCase{"SrcsetValueInUrl",
                   "<img srcset=\"/img/{{\"x.png 9x,//evil.example/a.png\"}} 2x\">",
                   {},
                   true,
                   "<img srcset=\"/img/x.png%209x%2c//evil.example/a.png 2x\">"},
        VectorCase{"SrcsetValueAsDescriptor",
                   "<img srcset=\"/a.png {{\"2x,//evil.example/a.png\"}}\">",
                   {},
                   true,
                   "<img srcset=\"/a.png ZunsafeZ\">"},
        VectorCase{"SrcsetGoodDescriptor",
                   "<img srcset=\"/a.png {{\"2x\"}}, /b.png 3x\">",
                   {},
                   true,
                   "<img srcset=\"/a.png 2x, /b.png 3x\">"},
        VectorCase{"SrcsetSecondCandidatePath",
                   "<img srcset=\"/a.png 1x, /{{\"/evil.example/b.png\"}} 2x\">",
                   {},
                   true,
                   "<img srcset=\"/a.png 1x, /%2fevil.example/b.png 2x\">"},
        // ping is a list of URLs.
        VectorCase{"PingValue",
                   "<a href=\"/\" ping=\"/log {{\"javascript:x //evil.example/\"}}\">",
                   {},
                   true,
                   "<a href=\"/\" ping=\"/log #ZunsafeZ\">"},
        VectorCase{"PingPath",
                   "<a href=\"/\" ping=\"/log /{{\"/evil.example/\"}}\">",
                   {},
                   true,
                   "<a href=\"/\" ping=\"/log /%2fevil.example/\">"},
        // SVG presentation attributes are CSS.
        VectorCase{"SvgFillUrl",
                   "<svg><rect fill=\"{{\"url(//evil.example/a.svg#p)\"}}\"/></svg>",
                   {},
                   true,
                   "<svg><rect fill=\"ZunsafeZ\"/></svg>"},
        VectorCase{"SvgMaskUrlPath",
                   "<svg><rect mask=\"url(/{{\"/evil.example/m.svg#m\"}})\"/></svg>",
                   {},
                   true,
                   "<svg><rect mask=\"url(/%2fevil.example/m.svg#m)\"/></svg>"},
        // In <style> inside <svg> character references are decoded before CSS reads the text.
        VectorCase{"SvgStyleReference",
                   "<svg><style>a { color: {{\"red&#125;*{x:y\"}} }</style></svg>",
                   {},
                   true,
                   "<svg><style>a { color: ZunsafeZ }</style></svg>"},
        VectorCase{"SvgStyleUrlReference",
                   "<svg><style>a { b: url(/x?{{\"&#41;\"}}) }</style></svg>",
                   {},
                   true,
                   "<svg><style>a { b: url(/x?%26%2341%3b) }</style></svg>"},
        VectorCase{"SvgStyleUrlPath",
                   "<svg><style>a { b: url(/x/{{\"a&#41;\"}}) }</style></svg>",
                   {},
                   true,
                   "<svg><style>a { b: url(/x/a%26#41;) }</style></svg>"},
        // A refresh target needs no "url=".
        VectorCase{"RefreshWithoutUrlWord",
                   "<meta http-equiv=\"refresh\" content=\"{{\"0;http://evil.example/\"}}\">",
                   {},
                   true,
                   "<meta http-equiv=\"refresh\" content=\"ZunsafeZ\">"},
        VectorCase{"RefreshSpaceSeparated",
                   "<meta http-equiv=\"refresh\" content=\"{{\"0 //evil.example/\"}}\">",
                   {},
                   true,
                   "<meta http-equiv=\"refresh\" content=\"ZunsafeZ\">"},
        VectorCase{"RefreshTargetAfterLiteralDelay",
                   "<meta http-equiv=\"refresh\" content=\"0; {{.J}}\">",
                   {},
                   true,
                   "<meta http-equiv=\"refresh\" content=\"0; #ZunsafeZ\">"},
        VectorCase{"RefreshUrlWordFromValue",
                   "<meta http-equiv=\"refresh\" content=\"0;{{\"url=//evil.example\"}}\">",
                   {},
                   true,
                   "<meta http-equiv=\"refresh\" content=\"0;ZunsafeZ\">"},
        VectorCase{"RefreshDelayThenValue",
                   "<meta http-equiv=\"refresh\" content=\"5{{\";//evil.example\"}}\">",
                   {},
                   false,
                   "action after the delay of a <meta content> refresh"},
        VectorCase{"RefreshAfterEmptyValue",
                   "<meta http-equiv=\"refresh\" content=\"{{.E}}{{\"0;//evil.example/\"}}\">",
                   {},
                   true,
                   "<meta http-equiv=\"refresh\" content=\"ZunsafeZ\">"},
        VectorCase{"DescriptionWithTwoValues",
                   "<meta name=\"description\" content=\"{{.Name}} in {{.H}}.\">",
                   {},
                   true,
                   "<meta name=\"description\" content=\"own in &lt;Hello&gt;.\">"},
        VectorCase{"DescriptionMeta",
                   "<meta name=\"description\" content=\"{{\"Linux, snel en veilig\"}}\">",
                   {},
                   true,
                   "<meta name=\"description\" content=\"Linux, snel en veilig\">"},
        // A literal name makes the <meta> metadata, whose content is never a refresh.
        VectorCase{"DescriptionStartingWithDigit",
                   "<meta name=\"description\" content=\"{{\"3D Computerhulp\"}} uit {{.H}}\">",
                   {},
                   true,
                   "<meta name=\"description\" content=\"3D Computerhulp uit &lt;Hello&gt;\">"},
        VectorCase{"PragmaDigitValue",
                   "<meta http-equiv=\"refresh\" content=\"{{\"3D\"}}\">",
                   {},
                   true,
                   "<meta http-equiv=\"refresh\" content=\"ZunsafeZ\">"},
        VectorCase{"ContentBeforeName",
                   "<meta content=\"{{\"3D\"}}\" name=\"description\">",
                   {},
                   true,
                   "<meta content=\"ZunsafeZ\" name=\"description\">"},
        VectorCase{"PragmaAfterNamedContent",
                   "<meta name=\"x\" content=\"{{\"3D\"}}\" http-equiv=\"refresh\">",
                   {},
                   false,
                   "http-equiv after a <meta content> holding an action"},
        VectorCase{"PragmaAfterNamedContentInOneBranch",
                   "<meta name=\"x\" {{if .T}}content=\"{{.H}}\"{{end}} http-equiv=\"refresh\">",
                   {},
                   false,
                   "http-equiv after a <meta content> holding an action"},
        VectorCase{"PragmaAfterNamedContentFromCall",
                   "<meta name=\"x\" content=\"{{template \"v\" .H}}\" http-equiv=\"refresh\">",
                   {{"v", "{{.}}"}},
                   false,
                   "http-equiv after a <meta content> holding an action"},
        VectorCase{"OneCalleeInNamedAndUnnamedContent",
                   "<meta name=\"x\" content=\"{{template \"v\" \"3D\"}}\"><meta content=\"{{template \"v\" \"3D\"}}\">",
                   {{"v", "{{.}}"}},
                   true,
                   "<meta name=\"x\" content=\"3D\"><meta content=\"ZunsafeZ\">"},
        // `</script>` ends a script even inside a JS comment.
        VectorCase{"LineCommentBeforeEndTag",
                   "<script>init(); // start</script><p>{{.H}}</p>",
                   {},
                   true,
                   "<script>init(); </script><p>&lt;Hello&gt;</p>"},
        VectorCase{"BlockCommentCutByEndTag",
                   "<script>a(); /* x </script>{{.H}}",
                   {},
                   true,
                   "<script>a();  </script>&lt;Hello&gt;"},
        VectorCase{"HtmlCommentBeforeEndTag",
                   "<script>a(); <!-- x </script>{{.H}}",
                   {},
                   true,
                   "<script>a(); </script>&lt;Hello&gt;"},
        // <noscript> holds markup with scripting off and raw text with it on: escaped as markup it is safe in
        // both.
        VectorCase{"NoscriptText",
                   "<noscript>{{\"</noscript><img src=x onerror=alert(1)>\"}}</noscript>",
                   {},
                   true,
                   "<noscript>&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;</noscript>"},
        VectorCase{
            "NoscriptAttribute",
            "<noscript><a href=\"{{.J}}\" title=\"{{.Q}}\">x</a></noscript>",
            {},
            true,
            "<noscript><a href=\"#ZunsafeZ\" title=\"&#34; onmouseover=&#34;alert(1)\">x</a></noscript>"}),
    caseName);

}  // namespace
