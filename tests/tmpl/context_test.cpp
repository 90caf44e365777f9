// The context record: its printed form (the cache key of derived copies), its equality, attribute kinds.

#include "tmpl/context.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

#include <functional>

namespace {

using tmpl::AttrKind;
using tmpl::Context;
using tmpl::Element;
using tmpl::State;

// make is a function, so the context is built inside the test body and a case can set its fields
// one statement at a time. printed holds the whole expected string, braces included.
struct PrintCase {
  const char* name;
  std::function<Context()> make;
  std::string printed;
};
// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PrintCase. Without it a parameter holding a std::function would be shown as a dump of raw
// bytes.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class ContextPrinting : public testing::TestWithParam<PrintCase> {};

// The state comes first and appears even when it is the default, as in {Text}. The other fields
// appear as key=value items only when they differ from a fresh Context. The comparison covers the
// full string, so a changed order or label fails as well.
TEST_P(ContextPrinting, ShowsOnlyNonDefaultFieldsInOrder) {
  EXPECT_EQ(GetParam().make().str(), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextPrinting,
    testing::Values(PrintCase{"default", [] { return Context{}; }, "{Text}"},
                    PrintCase{"allFields",
                              [] {
                                Context c;
                                c.state = State::JSDqStr;
                                c.delim = tmpl::Delim::SpaceOrTagEnd;
                                c.urlPart = tmpl::UrlPart::QueryOrFrag;
                                c.jsCtx = tmpl::JsCtx::Unknown;
                                // The depth decides how many entries of braces are live. At 2 both
                                // are printed, giving jsBraces=[0,3]; the 0 is shown because it
                                // lies inside the depth, not left out as a default.
                                c.braceDepth = 2;
                                c.braces = {0, 3};
                                c.attr = AttrKind::Script;
                                c.element = Element::Script;
                                c.nameOpen = true;
                                c.meta = {true, true, true};
                                return c;
                              },
                              "{JSDqStr delim=SpaceOrTagEnd urlPart=QueryOrFrag jsCtx=Unknown jsBraces=[0,3] "
                              "attr=Script element=Script nameOpen=true metaNamed=true metaPragma=true "
                              "metaValue=true}"},
                    PrintCase{"error", [] { return tmpl::errorContext("boom"); }, "{Error}"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ContextEquality, IgnoresTheErrorTextAndDeadBraceEntries) {
  Context a;
  a.state = State::JS;
  // With depth 1 only braces[0] is live, so the 2 counts and the 7 does not.
  a.braceDepth = 1;
  a.braces = {2, 7};
  Context b = a;
  b.braces[1] = 9;  // beyond the depth: not part of the context
  b.err = "ignored";
  EXPECT_EQ(a, b);
  // This entry lies inside the depth, so changing it from 2 to 1 must separate the contexts.
  b.braces[0] = 1;
  EXPECT_FALSE(a == b);
  // The printed form has to differ wherever equality does. Two unequal contexts with the same
  // string would share one cache entry, and a copy derived for one would be used for the other.
  EXPECT_NE(a.str(), b.str());
}

TEST(ContextEquality, EveryFieldCounts) {
  // Each entry moves one field away from its default. A new field that takes part in equality
  // needs an entry here, or nothing in this test notices when operator== or str() leaves it out.
  // The error text is absent because equality ignores it.
  const std::vector<std::function<void(Context&)>> changes = {
      [](Context& c) { c.state = State::Tag; },
      [](Context& c) { c.delim = tmpl::Delim::DoubleQuote; },
      [](Context& c) { c.urlPart = tmpl::UrlPart::PreQuery; },
      [](Context& c) { c.jsCtx = tmpl::JsCtx::DivOp; },
      [](Context& c) { c.braceDepth = 1; },
      [](Context& c) { c.attr = AttrKind::URL; },
      [](Context& c) { c.element = Element::Title; },
      [](Context& c) { c.nameOpen = true; },
      [](Context& c) { c.meta.named = true; },
      [](Context& c) { c.meta.mayBePragma = true; },
      [](Context& c) { c.meta.valueInContent = true; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh context per round keeps the changes from adding up, so a difference can come only
    // from the field changed in this round.
    Context c;
    changes[i](c);
    EXPECT_FALSE(c == Context{}) << "change " << i;
    EXPECT_NE(c.str(), Context{}.str()) << "change " << i;
  }
}

// The element is an input because the same name can mean different things: type is ScriptType on a
// script element and None elsewhere. unsafeAsName is separate from kind: type with kind None is
// still true, while href with kind URL is false.
struct AttrCase {
  std::string name;
  Element element;
  AttrKind kind;
  bool unsafeAsName;
};

class AttributeKinds : public testing::TestWithParam<AttrCase> {};

TEST_P(AttributeKinds, Classify) {
  const AttrCase& c = GetParam();
  // Name and element go in together, and both parts of the result are checked without stopping, so
  // one run shows whether the kind, the flag or both are wrong.
  const tmpl::AttrClass cls = tmpl::classifyAttr(c.name, c.element);
  EXPECT_EQ(cls.kind, c.kind) << c.name;
  EXPECT_EQ(cls.unsafeAsName, c.unsafeAsName) << c.name;
}

// Matching ignores letter case, as HREF and OnMouseOver show. A data- or namespace prefix does not
// hide a name, so data-href and xlink:href are URLs, and xmlns:svg is a URL because of its prefix.
// Unknown names count as URLs when they contain a telling part, as imgsrc and myuri do. The
// exception is data-type on a script element: it gets kind None, yet keeps unsafeAsName.
INSTANTIATE_TEST_SUITE_P(Cases, AttributeKinds,
                         testing::Values(AttrCase{"href", Element::None, AttrKind::URL, false},
                                         AttrCase{"HREF", Element::None, AttrKind::URL, false},
                                         AttrCase{"data-href", Element::None, AttrKind::URL, false},
                                         AttrCase{"xlink:href", Element::None, AttrKind::URL, false},
                                         AttrCase{"xmlns", Element::None, AttrKind::URL, false},
                                         AttrCase{"xmlns:svg", Element::None, AttrKind::URL, false},
                                         AttrCase{"formaction", Element::None, AttrKind::URL, false},
                                         AttrCase{"imgsrc", Element::None, AttrKind::URL, false},
                                         AttrCase{"myuri", Element::None, AttrKind::URL, false},
                                         AttrCase{"onclick", Element::None, AttrKind::Script, false},
                                         AttrCase{"OnMouseOver", Element::None, AttrKind::Script, false},
                                         AttrCase{"data-onload", Element::None, AttrKind::Script, false},
                                         AttrCase{"style", Element::None, AttrKind::Style, false},
                                         AttrCase{"srcset", Element::None, AttrKind::Srcset, false},
                                         AttrCase{"type", Element::Script, AttrKind::ScriptType, true},
                                         AttrCase{"TYPE", Element::Script, AttrKind::ScriptType, true},
                                         AttrCase{"data-type", Element::Script, AttrKind::None, true},
                                         AttrCase{"type", Element::None, AttrKind::None, true},
                                         AttrCase{"content", Element::Meta, AttrKind::MetaContent, true},
                                         AttrCase{"content", Element::None, AttrKind::None, true},
                                         AttrCase{"srcdoc", Element::None, AttrKind::Srcdoc, true},
                                         AttrCase{"http-equiv", Element::Meta, AttrKind::None, true},
                                         AttrCase{"title", Element::None, AttrKind::None, false},
                                         AttrCase{"checked", Element::None, AttrKind::None, false}),
                         testsupport::namedBy(&AttrCase::name));

}  // namespace
