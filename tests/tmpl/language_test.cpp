// The template language on plain HTML text: actions, trimming, comments, literals, branches, calls and the
// built-in functions.

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using fixtures::D;

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores.
struct LanguageCase {
  const char* name;
  std::string source;
  bool ok;
  std::string expected;  // output, or a part of the error message
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LanguageCase. Without it, a failing case would be shown as raw bytes instead of its name.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

// One suite serves two tables, each instantiated below under its own prefix.
class Language : public testing::TestWithParam<LanguageCase> {};

// Runs each source as z.html with a default D, so the expected texts depend on the initial values
// in that struct. The check of ok does not stop the test and prints r.text, which shows the
// engine's message when a case fails unexpectedly.
TEST_P(Language, RendersOrFails) {
  const LanguageCase& c = GetParam();
  D d;
  fixtures::Rendered r = fixtures::render({{"z.html", c.source}}, tmpl::record(d));
  EXPECT_EQ(r.ok, c.ok) << r.text;
  if (c.ok)
    EXPECT_EQ(r.text, c.expected);
  else
    EXPECT_NE(r.text.find(c.expected), std::string::npos) << r.text;
}

// In L1 both trim markers eat the spaces around "<", which is then escaped, giving 23&lt;45. In
// L4, eq is true when the first argument equals any later one, so 42 matches the second of 41 and
// 42, and len of "<Hello>" is 7. In L5, print puts a space only between neighbours that are both
// not text: 1 and 2 are separated, "a" and 1 are not. L10 shows that a number and a text are not
// converted to each other but refused.
const LanguageCase kVectors[] = {
    {"L1_TrimAndComment", "{{23 -}} < {{- 45}}{{/* c */}}", true, "23&lt;45"},
    {"L2_ElseIf", "{{if .E}}a{{else if .N}}b{{else}}c{{end}}", true, "b"},
    {"L3_WithElse", "{{with .E}}x{{else}}{{.G}}{{end}}", true, "&lt;Goodbye&gt;"},
    {"L4_Functions",
     "{{if and .T (not .F)}}y{{end}}{{if or .E .N}}z{{end}}{{if eq .N 41 42}}m{{end}}{{if lt \"abc\" "
     "\"abd\"}}k{{end}}"
     "{{len .H}}",
     true, "yzmk7"},
    {"L5_PrintSpacing", "{{print \"a\" 1 2 \"b\" .T}}", true, "a1 2btrue"},
    {"L6_DefineAndCall", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .H}}", true, "[&lt;Hello&gt;]"},
    {"L7_Block", "{{block \"b\" .N}}({{.}}){{end}}", true, "(42)"},
    {"L8_EmbeddedLookup", "{{.Name}}|{{.Only}}|{{.B.Name}}", true, "own|only|base"},
    {"L9_MissingField", "{{.Nope}}", false,
     "template: z.html:1: executing \"z.html\" at <.Nope>: can't evaluate field Nope in type D"},
    {"L10_EqKinds", "{{eq .N \"42\"}}", false, "incompatible types for comparison"},
};
// The generator makes names such as Vectors/Language.RendersOrFails/L7_Block, which can be used in
// a test filter.
INSTANTIATE_TEST_SUITE_P(Vectors, Language, testing::ValuesIn(kVectors),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

const LanguageCase kMore[] = {
    {"TrimRemovesNewlinesBothSides", "a \n\t{{- 1 -}}\r\n b", true, "a1b"},
    {"NegativeNumberIsNoTrim", "a {{-3}} b", true, "a -3 b"},
    {"TrimmedComment", "a  {{- /* x\ny */ -}}  b", true, "ab"},
    {"CommentKeepsLineCount", "{{/* a\nb */}}\n{{.Nope}}", false, "z.html:3: executing"},
    {"StringEscapes", "{{\"\\x41\\u00e9\\t\\\"\"}}", true, "A\xc3\xa9\t&#34;"},
    {"RawString", "{{`a\\n\"b`}}", true, "a\\n&#34;b"},
    {"Booleans", "{{true}}{{false}}", true, "truefalse"},
    {"MinInt", "{{-9223372036854775808}}", true, "-9223372036854775808"},
    {"PipeIsLastArgument", "{{.H | print \"x\"}}", true, "x&lt;Hello&gt;"},
    {"PipeIntoLen", "{{\"abc\" | len}}", true, "3"},
    {"ParenThenField", "{{(.B).Only}}", true, "only"},
    {"DotIsRecordInWith", "{{with .B}}{{.Name}}{{end}}", true, "base"},
    {"IfKeepsDot", "{{if .T}}{{.Name}}{{end}}", true, "own"},
    {"WithElseKeepsDot", "{{with .F}}x{{else}}{{.Name}}{{end}}", true, "own"},
    {"ElseIfChain", "{{if .F}}1{{else if .E}}2{{else if .N}}3{{else}}4{{end}}", true, "3"},
    {"ElseIfFallsThrough", "{{if .F}}1{{else if .E}}2{{end}}.", true, "."},
    {"ZeroAndEmptyAreFalse", "{{if 0}}a{{end}}{{if \"\"}}b{{end}}{{if .B}}c{{end}}", true, "c"},
    {"AndReturnsFirstFalse", "{{and 1 0 2}}|{{and 1 2}}|{{or 0 \"\"}}|{{or 0 5 6}}", true, "0|2||5"},
    {"AndStopsEarly", "{{and .F .Nope}}|{{or .T .Nope}}", true, "false|true"},
    {"AndEvaluatesWhenNeeded", "{{and .T .Nope}}", false, "can't evaluate field Nope in type D"},
    {"NeAndOrdering", "{{ne 1 2}}{{le 2 2}}{{gt \"b\" \"a\"}}{{ge 1 2}}{{lt -1 0}}", true,
     "truetruetruefalsetrue"},
    {"EqTexts", "{{eq .Name \"x\" \"own\"}}{{eq .T true}}", true, "truetrue"},
    {"LtOfBools", "{{lt .T .F}}", false, "invalid type for comparison"},
    {"EqOfRecords", "{{eq .B .B}}", false, "for comparison"},
    {"LenOfInt", "{{len .N}}", false, "len of type int"},
    {"PrintRecord", "{{print .B}}", false, "can't print value of record type Base"},
    {"ActionRecord", "{{.B}}", false, "can't print value of record type Base"},
    {"PrintEmpty", "[{{print}}]", true, "[]"},
    {"PrintNeighbours", "{{print 1 true .E 2}}", true, "1 true2"},
    {"FieldOfText", "{{.H.Len}}", false, "can't evaluate field Len in type text"},
    {"CallWithoutPipelineHasNilDot", "{{define \"x\"}}{{.Name}}{{end}}{{template \"x\"}}", false,
     "nil data; no entry for key \"Name\""},
    {"BlockReplacedByDefine", "{{block \"b\" .}}default{{end}}{{define \"b\"}}mine{{end}}", true, "mine"},
    {"NiladicPrintAsArgument", "{{len print}}", true, "0"},
    {"RecursionBoundedAtRunTime", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", false,
     "exceeded maximum template depth (1000)"},
    {"ErrorNamesFragment", "{{define \"f\"}}\n{{.Zip}}{{end}}{{template \"f\" .}}", false,
     "template: z.html:2: executing \"f\" at <.Zip>: can't evaluate field Zip in type D"},
    {"FunctionErrorShowsCall", "{{lt 1 \"a\"}}", false,
     "at <lt 1 \"a\">: error calling lt: incompatible types"},
};
// The prefix More keeps these tests apart from Vectors, so a name need only be unique inside
// kMore.
INSTANTIATE_TEST_SUITE_P(More, Language, testing::ValuesIn(kMore),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The fragment "frag" is defined in the last file but called from the first, so a call can't be
// rejected merely because its target has not been parsed yet.
TEST(LanguageSet, AnyTemplateCallsAnyOtherWhateverTheFileOrder) {
  D d;
  // Only a.html is executed: it writes A, then [own] from the fragment in c.html, then B from
  // b.html.
  fixtures::Rendered r = fixtures::render({{"a.html", "A{{template \"frag\" .}}{{template \"b.html\" .}}"},
                                           {"b.html", "B"},
                                           {"c.html", "{{define \"frag\"}}[{{.Name}}]{{end}}"}},
                                          tmpl::record(d), "a.html");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "A[own]B");
}

// The directory part is dropped when a file is registered, and has does not strip it from the name
// it is asked for, so the full path is not found.
TEST(LanguageSet, FilesAreNamedByBaseName) {
  auto set = tmpl::parseSources({{"templates/over-mij.html", "x"}});
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE((*set)->has("over-mij.html"));
  EXPECT_FALSE((*set)->has("templates/over-mij.html"));
}

// Parsing succeeds here and the failure comes from execute, hence the kind Exec. No action is at
// fault, so the message has no file or line.
TEST(LanguageSet, UndefinedNameIsAnError) {
  auto set = tmpl::parseSources({{"z.html", "x"}});
  ASSERT_TRUE(set.has_value());
  std::string out;
  auto err = (*set)->execute("x.html", tmpl::Value::nil(), out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "template: \"x.html\" is undefined");
  EXPECT_EQ(err->kind, tmpl::Error::Exec);
}

// Execute adds to what the caller's string already holds, so a caller wanting only the new output
// must start with an empty one.
TEST(LanguageSet, ExecuteAppendsToTheBuffer) {
  auto set = tmpl::parseSources({{"z.html", "b"}});
  ASSERT_TRUE(set.has_value());
  std::string out = "a";
  // The returned optional holds an error, so having no value means success.
  EXPECT_FALSE((*set)->execute("z.html", tmpl::Value::nil(), out).has_value());
  EXPECT_EQ(out, "ab");
}

}  // namespace
