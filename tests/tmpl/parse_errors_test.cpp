// Parse errors name the file and line; duplicate template names are refused whatever the file order.

#include <gtest/gtest.h>

#include "support/case_name.hpp"

#include <filesystem>
#include <fstream>

#include "fixtures.hpp"

namespace {

// files holds pairs of file name and template text, so a case can spread its error over more than
// one file.
struct ParseErrorCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string message;  // the whole message
};
// Keeps test output to the case name instead of printing every template.
void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrors : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrors, NameFileLineAndCause) {
  const ParseErrorCase& c = GetParam();
  auto set = tmpl::parseSources(c.files);
  // Fatal on purpose: the lines below read the error, and there is none to read when parsing
  // succeeds.
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, tmpl::Error::Parse);
  EXPECT_EQ(set.error().message, c.message);
}

const ParseErrorCase kCases[] = {
    {"L11_MissingEnd", {{"a.html", "x\n{{if .T}}y"}}, "template: a.html:2: unexpected EOF"},
    {"StrayEnd", {{"z.html", "x{{end}}"}}, "template: z.html:1: unexpected {{end}}"},
    {"StrayElse", {{"z.html", "\n\nx{{else}}"}}, "template: z.html:3: unexpected {{else}}"},
    {"SecondElse",
     {{"z.html", "{{if 1}}{{else}}{{else}}{{end}}"}},
     "template: z.html:1: unexpected {{else}}"},
    {"UnclosedAction", {{"z.html", "{{.T"}}, "template: z.html:1: unclosed action"},
    {"UnclosedActionCountsItsLines", {{"z.html", "{{.T\n\n"}}, "template: z.html:3: unclosed action"},
    {"UnterminatedString", {{"z.html", "{{\"abc}}"}}, "template: z.html:1: unterminated quoted string"},
    {"UnterminatedRawString", {{"z.html", "{{`abc}}"}}, "template: z.html:1: unterminated raw quoted string"},
    {"BadNumber", {{"z.html", "{{1x}}"}}, "template: z.html:1: bad number syntax: \"1x\""},
    {"NumberOverflow",
     {{"z.html", "{{9223372036854775808}}"}},
     "template: z.html:1: bad number syntax: \"9223372036854775808\""},
    {"UnknownFunction", {{"z.html", "{{foo 1}}"}}, "template: z.html:1: function \"foo\" not defined"},
    {"Arity", {{"z.html", "{{not 1 2}}"}}, "template: z.html:1: wrong number of args for not: want 1 got 2"},
    {"ArityCountsPipedValue",
     {{"z.html", "{{1 | not 2}}"}},
     "template: z.html:1: wrong number of args for not: want 1 got 2"},
    {"ArityAtLeast",
     {{"z.html", "{{eq 1}}"}},
     "template: z.html:1: wrong number of args for eq: want at least 2 got 1"},
    {"MissingIfValue", {{"z.html", "{{if}}x{{end}}"}}, "template: z.html:1: missing value for if"},
    {"MissingCommand", {{"z.html", "{{}}"}}, "template: z.html:1: missing value for command"},
    {"DefineNotTopLevel",
     {{"z.html", "{{if .T}}{{define \"a\"}}{{end}}{{end}}"}},
     "template: z.html:1: {{define}} must be at top level"},
    {"DefineInDefine",
     {{"z.html", "{{define \"a\"}}\n{{define \"b\"}}{{end}}{{end}}"}},
     "template: z.html:2: {{define}} must be at top level"},
    {"TemplateNameNotString",
     {{"z.html", "{{template .X}}"}},
     "template: z.html:1: template name must be a string"},
    {"Range", {{"z.html", "{{range .X}}{{end}}"}}, "template: z.html:1: unsupported action \"range\""},
    {"UnclosedComment", {{"z.html", "{{/* x"}}, "template: z.html:1: unclosed comment"},
    {"CommentNotTouchingDelimiter",
     {{"z.html", "{{/* x */ }}"}},
     "template: z.html:1: comment ends before closing delimiter"},
    {"ArgumentToNonFunction",
     {{"z.html", "{{.A | .B}}"}},
     "template: z.html:1: can't give argument to non-function .B"},
    {"Variable", {{"z.html", "{{$x := 1}}"}}, "template: z.html:1: variables are not supported"},
    {"ErrorInSecondFile",
     {{"a.html", "ok"}, {"b.html", "\n{{end}}"}},
     "template: b.html:2: unexpected {{end}}"},
    {"TwoDefines",
     {{"a.html", "{{define \"header\"}}{{end}}"}, {"b.html", "\n\n\n{{define \"header\"}}{{end}}"}},
     "template: b.html:4: template \"header\" already defined at a.html:1"},
    {"TwoBlocks",
     {{"a.html", "{{block \"h\" .}}{{end}}"}, {"b.html", "{{block \"h\" .}}{{end}}"}},
     "template: b.html:1: template \"h\" already defined at a.html:1"},
    {"DefineClashesWithFile",
     {{"a.html", "x"}, {"b.html", "{{define \"a.html\"}}{{end}}"}},
     "template: b.html:1: template \"a.html\" already defined at a.html:1"},
    {"DeepNesting", {{"z.html", "{{" + std::string(300, '(')}}, "template: z.html:1: nesting too deep"},
};
// The case names become part of the test names, so they have to be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseErrors, testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A define replaces a block default in either file order.
class BlockOverride : public testing::TestWithParam<bool> {};

TEST_P(BlockOverride, DefineWinsInEitherOrder) {
  std::pair<std::string, std::string> block{"a.html", "<{{block \"h\" .}}default{{end}}>"};
  std::pair<std::string, std::string> define{"b.html", "{{define \"h\"}}mine{{end}}"};
  // Swaps the file names but not the places in the list: the file with the block becomes b.html
  // and the one with the define a.html. Both runs must give the same output.
  if (GetParam()) std::swap(block.first, define.first);
  // Renders whichever file holds the block, so the name is taken from the pair after the swap.
  fixtures::Rendered r = fixtures::render({block, define}, tmpl::Value::nil(), block.first);
  ASSERT_TRUE(r.ok) << r.text;
  // The word mine shows that the define replaced the default. The < is literal template text that
  // does not start a tag here, so it comes out as &lt;, while > stays as written.
  EXPECT_EQ(r.text, "&lt;mine>");
}
INSTANTIATE_TEST_SUITE_P(Orders, BlockOverride, testing::Bool(), testing::PrintToStringParamName());

// Gives each test its own empty directory on disk, because parseGlob reads real files. The helpers
// write into that directory and build the pattern for it.
class ParseGlob : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together make the path unique, so tests running in parallel
    // processes don't see each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tmpl-glob-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Access is restored before the removal, since entries can't be deleted from a directory its
    // owner may not write to. googletest calls TearDown after a failed assertion too, so the
    // directory doesn't stay behind.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a later parseGlob reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string pattern() const { return (dir_ / "*.html").string(); }

  std::filesystem::path dir_;
};

// Nothing is written here, so the directory is empty. An empty match is an error and not an empty
// set, and the message quotes the pattern as it was passed.
TEST_F(ParseGlob, NoMatchNamesThePattern) {
  auto set = tmpl::parseGlob(pattern());
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "template: pattern matches no files: \"" + pattern() + "\"");
}

TEST_F(ParseGlob, ParsesEveryMatchUnderItsBaseName) {
  // The template used here is defined in a file whose name sorts later, so a reference may come
  // before its definition.
  write("index.html", "{{template \"footer\" .}}");
  write("zz-footer.html", "{{define \"footer\"}}f{{end}}");
  // This text would be an unclosed action if it were parsed, so success also proves that the file
  // was not picked up by the pattern.
  write("notes.txt", "{{");
  auto set = tmpl::parseGlob(pattern());
  ASSERT_TRUE(set.has_value()) << set.error().message;
  std::string out;
  // execute returns an error only on failure, so having no value means that it worked.
  EXPECT_FALSE((*set)->execute("index.html", tmpl::Value::nil(), out).has_value());
  EXPECT_EQ(out, "f");
  EXPECT_TRUE((*set)->has("zz-footer.html"));
  EXPECT_FALSE((*set)->has("notes.txt"));
}

TEST_F(ParseGlob, UnreadableFileNamesThePath) {
  write("a.html", "x");
  std::filesystem::create_directory(dir_ / "b.html");  // matches, but can't be read as a file
  auto set = tmpl::parseGlob(pattern());
  ASSERT_FALSE(set.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix check. The reason
  // that follows the path is left open and not compared.
  EXPECT_EQ(set.error().message.rfind("template: read " + (dir_ / "b.html").string() + ": ", 0), 0u)
      << set.error().message;
}

// The first file parses, so the error must come from the second. A parse error carries the bare
// file name, not the directory, unlike the read error above, which gives the full path.
TEST_F(ParseGlob, ParseErrorNamesTheBaseName) {
  write("a.html", "ok");
  write("b.html", "{{if}}");
  auto set = tmpl::parseGlob(pattern());
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "template: b.html:1: missing value for if");
}

}  // namespace
