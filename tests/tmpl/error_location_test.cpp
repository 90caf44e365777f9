// Every error says where it happened as data (template, file, line, column), not only inside its text.

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

// Each pair in files is a file name and its source text. The template name and the file are kept
// apart in where because a define can give a template another name than its file, as with frag in
// f.html.
struct LocationCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  tmpl::Error::Kind kind;
  tmpl::Location where;
};
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class ErrorLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(ErrorLocation, NamesTemplateLineAndColumn) {
  const LocationCase& c = GetParam();
  // Takes the error from whichever stage fails, parsing or execution, so one set of checks serves
  // both.
  std::optional<tmpl::Error> err;
  auto set = tmpl::parseSources(c.files);
  if (!set) {
    err = set.error();
  } else {
    fixtures::D d;
    std::string out;
    // Execution starts at z.html, so a case that gets past parsing needs a file of that name.
    err = (*set)->execute("z.html", tmpl::record(d), out);
  }
  // ASSERT rather than EXPECT, because the lines below dereference err and must not run when it is
  // empty.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, c.kind) << err->message;
  EXPECT_EQ(err->where.templateName, c.where.templateName) << err->message;
  EXPECT_EQ(err->where.file, c.where.file) << err->message;
  EXPECT_EQ(err->where.line, c.where.line) << err->message;
  EXPECT_EQ(err->where.column, c.where.column) << err->message;
  // The text names the same line.
  EXPECT_NE(err->message.find(c.where.file + ":" + std::to_string(c.where.line) + ":"), std::string::npos)
      << err->message;
}

// Lines and columns count from 1, and a tab is one column. Parse errors inside an action point at
// the token: in the first case two spaces and {{ fill columns 1 to 4, so foo is at 5. Escape
// errors at an action point at its opening braces. EscapeAtTheText gives the start of the text,
// 1:7 right after {{.H}}, not the later line with the = sign.
const LocationCase kCases[] = {
    {"ParseAtTheFailingToken",
     {{"z.html", "ab\n  {{foo 1}}"}},
     tmpl::Error::Parse,
     {"z.html", "z.html", 2, 5}},
    {"ParseAfterMultiLineAction",
     {{"z.html", "{{if\n.T}}x {{1x}}{{end}}"}},
     tmpl::Error::Parse,
     {"z.html", "z.html", 2, 9}},
    {"ParseAfterRawString",
     {{"z.html", "{{`a\nbc`}} {{\"x}}"}},
     tmpl::Error::Parse,
     {"z.html", "z.html", 2, 9}},
    {"ParseInsideDefine",
     {{"z.html", "x"}, {"f.html", "\n{{define \"frag\"}}\n {{end 1}}{{end}}"}},
     tmpl::Error::Parse,
     {"frag", "f.html", 3, 8}},
    {"DuplicateAtTheSecondDefinition",
     {{"a.html", "{{define \"h\"}}{{end}}"}, {"b.html", "\n  {{define \"h\"}}{{end}}"}},
     tmpl::Error::Parse,
     {"h", "b.html", 2, 3}},
    {"EscapeAtTheAction",
     {{"z.html", "<a href=\"\n  x{{if .T}}?{{end}}{{.H}}\">"}},
     tmpl::Error::Escape,
     {"z.html", "z.html", 2, 21}},
    {"EscapeAtTheBranch",
     {{"z.html", "ab\ncd{{if .T}}<a{{end}}"}},
     tmpl::Error::Escape,
     {"z.html", "z.html", 2, 3}},
    {"EscapeAtTheText", {{"z.html", "{{.H}}\n<a =x>"}}, tmpl::Error::Escape, {"z.html", "z.html", 1, 7}},
    {"EscapeAtTheCallInTheCaller",
     {{"z.html", "x\n {{template \"nope\"}}"}},
     tmpl::Error::Escape,
     {"z.html", "z.html", 2, 2}},
    {"EscapeEndOfPageAtTheTemplateStart",
     {{"z.html", "x\n<a b={{.H}}"}},
     tmpl::Error::Escape,
     {"z.html", "z.html", 1, 1}},
    {"ExecInCallee",
     {{"z.html", "{{template \"f\" .}}"}, {"f.html", "{{define \"f\"}}\n\t{{.Nope}}{{end}}"}},
     tmpl::Error::Exec,
     {"f", "f.html", 2, 2}},
};

INSTANTIATE_TEST_SUITE_P(All, ErrorLocation, testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
