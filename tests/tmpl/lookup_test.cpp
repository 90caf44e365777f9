// Field lookup through records: own fields first, embedded records breadth first, ambiguity, nil dot.

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

// Two records embedded side by side that both have `X`, one level deeper than Outer's own fields, and a
// second-level record whose `Deep` is reachable only two levels down.
struct Left {
  // Right has an X at the same depth, so from Outer the bare name X is ambiguous; L exists only
  // here and is promoted.
  std::string X = "left";
  std::string L = "l";
};
// Deep occurs nowhere else, so it can be found from Outer by its bare name. This X lies one level
// below Right's and is hidden by it.
struct Bottom {
  std::string Deep = "deep";
  std::string X = "bottom";
};
struct Right {
  std::string X = "right";
  Bottom Down;
};
// Seen from here, Own is at depth 0, the fields of A and B at depth 1, and those of B.Down at
// depth 2. The cases below rely on these depths.
struct Outer {
  std::string Own = "own";
  Left A;
  Right B;
};

}  // namespace

// These specialisations stand outside the unnamed namespace because C++ allows them only in a
// namespace that encloses the template. They must also be declared before any use that would
// instantiate the general template.
template <>
const tmpl::RecordType& tmpl::recordType<Left>() {
  static const RecordType t{
      "Left",
      {{"X", [](const void* p) { return Value::text(static_cast<const Left*>(p)->X); }, false},
       {"L", [](const void* p) { return Value::text(static_cast<const Left*>(p)->L); }, false}}};
  return t;
}
template <>
const tmpl::RecordType& tmpl::recordType<Bottom>() {
  static const RecordType t{
      "Bottom",
      {{"Deep", [](const void* p) { return Value::text(static_cast<const Bottom*>(p)->Deep); }, false},
       {"X", [](const void* p) { return Value::text(static_cast<const Bottom*>(p)->X); }, false}}};
  return t;
}
// The true flag on Down lets lookup continue into Bottom; X is flagged false because it is a plain
// value.
template <>
const tmpl::RecordType& tmpl::recordType<Right>() {
  static const RecordType t{
      "Right",
      {{"X", [](const void* p) { return Value::text(static_cast<const Right*>(p)->X); }, false},
       {"Down", [](const void* p) { return record(static_cast<const Right*>(p)->Down); }, true}}};
  return t;
}
// A and B are both embedded, at equal depth. Flagging one of them false would take its fields out
// of promotion, and {{.X}} would no longer be ambiguous.
template <>
const tmpl::RecordType& tmpl::recordType<Outer>() {
  static const RecordType t{
      "Outer",
      {{"Own", [](const void* p) { return Value::text(static_cast<const Outer*>(p)->Own); }, false},
       {"A", [](const void* p) { return record(static_cast<const Outer*>(p)->A); }, true},
       {"B", [](const void* p) { return record(static_cast<const Outer*>(p)->B); }, true}}};
  return t;
}

namespace {

struct LookupCase {
  const char* name;
  std::string source;
  bool ok;
  std::string expected;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// Separate from the Language suite because its cases need Outer, whose nesting gives the depths
// and name clashes that D lacks.
class Lookup : public testing::TestWithParam<LookupCase> {};

// For a failing case only a part of the message is compared, so a case can leave out the file and
// line.
TEST_P(Lookup, FindsTheShallowestUniqueField) {
  const LookupCase& c = GetParam();
  Outer o;
  fixtures::Rendered r = fixtures::render({{"z.html", c.source}}, tmpl::record(o));
  EXPECT_EQ(r.ok, c.ok) << r.text;
  if (c.ok)
    EXPECT_EQ(r.text, c.expected);
  else
    EXPECT_NE(r.text.find(c.expected), std::string::npos) << r.text;
}

// {{.X}} from Outer meets left and right at depth 1 and fails rather than picking the first.
// Inside {{with .B}} the same action starts at Right, whose own X is at depth 0 and beats "bottom"
// one level down. In a chain, the error names the type where the lookup stopped: .A.Nope fails in
// Left, not in Outer.
const LookupCase kCases[] = {
    {"OwnField", "{{.Own}}", true, "own"},
    {"PromotedFromOneSide", "{{.L}}", true, "l"},
    {"PromotedTwoLevelsDown", "{{.Deep}}", true, "deep"},
    {"EmbeddedUnderItsOwnName", "{{.A.X}}|{{.B.X}}|{{.B.Down.X}}", true, "left|right|bottom"},
    {"SameDepthIsAmbiguous", "{{.X}}", false, "can't evaluate field X in type Outer"},
    {"ShallowerHidesDeeper", "{{with .B}}{{.X}}{{end}}", true, "right"},
    {"Missing", "{{.Nope}}", false,
     "executing \"z.html\" at <.Nope>: can't evaluate field Nope in type Outer"},
    {"MissingInChainNamesInnerType", "{{.A.Nope}}", false,
     "at <.A.Nope>: can't evaluate field Nope in type Left"},
    {"FieldOfInt", "{{with .Own}}{{len .}}{{end}}{{.Own.X}}", false, "can't evaluate field X in type text"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Lookup, testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// D's Name is at depth 0 and Base's at depth 1, so the bare name gives "own"; the embedded one
// needs the path .B.Name.
TEST(LookupD, RecordsOwnNameHidesEmbeddedOne) {
  fixtures::D d;
  fixtures::Rendered r = fixtures::render({{"z.html", "{{.Name}} {{.B.Name}}"}}, tmpl::record(d));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "own base");
}

// One field action meets records of different types: each lookup answers for the record at hand, however
// often it runs.
TEST(LookupD, SameActionOnDifferentRecordTypes) {
  fixtures::D d;
  // The same two actions in "n" run first with D, where Only is promoted from B, and then with the
  // Base itself, where Only is its own field.
  auto set = tmpl::parseSources(
      {{"z.html", "{{define \"n\"}}[{{.Name}}|{{.Only}}]{{end}}{{template \"n\" .}}{{template \"n\" .B}}"}});
  ASSERT_TRUE(set.has_value());
  // Repeating the run on one set shows that nothing kept from an earlier lookup changes a later
  // result. The buffer is new each time because execute appends.
  for (int run = 0; run < 3; ++run) {
    std::string out;
    auto err = (*set)->execute("z.html", tmpl::record(d), out);
    ASSERT_FALSE(err.has_value()) << err->message;
    EXPECT_EQ(out, "[own|only][base|only]");
  }
  // Outer has no Name at any depth, so the action must fail here even though it has just succeeded
  // for two other types.
  Outer o;
  std::string out;
  auto err = (*set)->execute("z.html", tmpl::record(o), out);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("can't evaluate field Name in type Outer"), std::string::npos) << err->message;
}

// A nil dot has no type to name, so the message gives the missing key instead. The whole text is
// compared.
TEST(LookupNil, NilDotHasNoFields) {
  fixtures::Rendered r = fixtures::render({{"z.html", "{{.X}}"}}, tmpl::Value::nil());
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text, "template: z.html:1: executing \"z.html\" at <.X>: nil data; no entry for key \"X\"");
}

// From a, the three Next steps reach b, then c, then nil. Reaching nil is no error by itself;
// asking it for Label is.
TEST(LookupNil, NilFieldEndsTheChain) {
  fixtures::Rendered r =
      fixtures::render({{"z.html", "{{.Next.Next.Next.Label}}"}}, tmpl::record(fixtures::listL()));
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.text.find("nil data; no entry for key \"Label\""), std::string::npos) << r.text;
}

// .Next.Next is the last node, so the outer with is entered and its label is escaped to &lt;c&gt;.
// That node's Next is nil, so the inner with takes its else branch and writes "end".
TEST(LookupNil, NilIsFalse) {
  fixtures::Rendered r =
      fixtures::render({{"z.html", "{{with .Next.Next}}{{.Label}}{{with .Next}}x{{else}}end{{end}}{{end}}"}},
                       tmpl::record(fixtures::listL()));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "&lt;c&gt;end");
}

}  // namespace
