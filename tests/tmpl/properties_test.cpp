// The analysis runs once per page, on its first execution, and its result (plan or error) is cached: a
// failing page fails the same way every time, concurrent first executions share one analysis, and a failing
// page leaves nothing behind that could break a good page.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "fixtures.hpp"

namespace {

// Wraps tmpl::parseSources for these tests. It has a return value, so it can't use an ASSERT
// macro; a parse failure is recorded as non-fatal and a null pointer comes back. Callers therefore
// check the pointer with ASSERT_TRUE before using it.
std::shared_ptr<const tmpl::TemplateSet> parse(std::vector<std::pair<std::string, std::string>> files) {
  auto set = tmpl::parseSources(std::move(files));
  // The streamed part is evaluated only when the check fails, so error() is not asked of a set
  // that parsed.
  EXPECT_TRUE(set.has_value()) << set.error().message;
  return set ? *set : nullptr;
}

// The page ends inside the unquoted value of `c`, so no execution can succeed and all 100 calls
// must meet the cached error.
TEST(Properties, FailingPageFailsIdenticallyAndIsAnalysedOnce) {
  auto set = parse({{"z.html", "<a b=1 c={{.H}}"}});
  ASSERT_TRUE(set);
  fixtures::D d;
  EXPECT_EQ(set->analysisCount(), 0u);  // nothing is analysed at parse time
  std::string first;
  for (int call = 1; call <= 100; ++call) {
    // A non-empty start value tells an untouched string apart from one that was cleared or written
    // to.
    std::string out = "kept";
    auto err = set->execute("z.html", tmpl::record(d), out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, tmpl::Error::Escape);
    if (call == 1) first = err->message;
    EXPECT_EQ(err->message, first);
    EXPECT_EQ(out, "kept");  // no output before the failure
  }
  EXPECT_EQ(set->analysisCount(), 1u);
}

TEST(Properties, GoodPageIsAnalysedOnceAndRendersTheSame) {
  auto set = parse({{"z.html", "<p title=\"{{.H}}\">{{.N}}</p>"}});
  ASSERT_TRUE(set);
  fixtures::D d;
  for (int call = 0; call < 10; ++call) {
    std::string out;
    ASSERT_FALSE(set->execute("z.html", tmpl::record(d), out).has_value());
    EXPECT_EQ(out, "<p title=\"&lt;Hello&gt;\">42</p>");
  }
  EXPECT_EQ(set->analysisCount(), 1u);
}

TEST(Properties, ConcurrentFirstExecutionsShareOneAnalysis) {
  auto set =
      parse({{"z.html", "<script>var x = [{{template \"js\" .}}];</script><a href=\"/q?{{.Label}}\">"},
             {"f.html", "{{define \"js\"}}{{.Label}}{{with .Next}},{{template \"js\" .}}{{end}}{{end}}"}});
  ASSERT_TRUE(set);
  constexpr int kThreads = 16;
  std::vector<std::string> outputs(kThreads);
  std::vector<char> failed(kThreads, 0);  // not vector<bool>: its bits share words
  // Holds every thread until all 16 have arrived, so that the first executions overlap instead of
  // running one after another.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes just its own element of vectors sized before the first thread starts,
      // so no lock is needed. The joins below order these writes before the checks.
      failed[i] = set->execute("z.html", tmpl::record(fixtures::listL()), outputs[i]).has_value();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(failed[i]);
    EXPECT_EQ(outputs[i], outputs[0]);
  }
  EXPECT_EQ(outputs[0], "<script>var x = [\"a\",\"b\",\"\\u003cc\\u003e\"];</script><a href=\"/q?a\">");
  EXPECT_EQ(set->analysisCount(), 1u);
}

// A bad page and a good page share fragments; whichever runs first, the good page renders and the bad page
// fails with its own message.
struct SharedCase {
  const char* name;
  std::string bad;
  std::string fragments;
  std::string good;
  std::string goodOutput;
  std::string badError;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SharedCase.
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedFragment : public testing::TestWithParam<std::tuple<SharedCase, bool>> {};

TEST_P(SharedFragment, FailingPageDoesNotBreakGoodOne) {
  const auto& [c, badFirst] = GetParam();
  auto set = parse({{"bad.html", c.bad}, {"frags.html", c.fragments}, {"good.html", c.good}});
  ASSERT_TRUE(set);
  fixtures::D d;
  auto runGood = [&] {
    std::string out;
    auto err = set->execute("good.html", tmpl::record(d), out);
    EXPECT_FALSE(err.has_value()) << err->message;
    EXPECT_EQ(out, c.goodOutput);
  };
  // ASSERT_TRUE returns from the lambda alone, which is enough to keep `err->message` from being
  // read when there is no error.
  auto runBad = [&] {
    std::string out;
    auto err = set->execute("bad.html", tmpl::record(d), out);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->message.find(c.badError), std::string::npos) << err->message;
    EXPECT_EQ(out, "");
  };
  if (badFirst) {
    runBad();
    runGood();
  } else {
    runGood();
    runBad();
  }
  // Both pages run again now that both results are cached, so neither result may have changed the
  // other.
  runBad();
  runGood();
  // Four executions, two analyses: one for each page, with none added for the fragments or for
  // repeating the failure.
  EXPECT_EQ(set->analysisCount(), 2u);
}

// The cases differ in where the bad page fails: two calls deep inside "inner", after the fragments
// were analysed without error, or on the second call of "inner", where `{{if .T}}?{{end}}` leaves
// it open whether the value is in the query. The good page calls the same fragments in places that
// do work, so it would break if anything of the failed analysis were kept.
const SharedCase kShared[] = {
    {"FailsInsideFragment", "<xmp>{{template \"outer\" .}}</xmp>",
     "{{define \"outer\"}}[{{template \"inner\" .}}]{{end}}{{define \"inner\"}}{{.H}}{{end}}",
     "<p>{{template \"outer\" .}}</p>", "<p>[&lt;Hello&gt;]</p>", "action inside <xmp>"},
    {"FailsAfterFragment", "{{template \"outer\" .}}<a b={{.H}}",
     "{{define \"outer\"}}[{{template \"inner\" .}}]{{end}}{{define \"inner\"}}<i>{{.H}}</i>{{end}}",
     "{{template \"outer\" .}}", "[<i>&lt;Hello&gt;</i>]", "ends in a non-text context"},
    {"FailsOnSecondCallOfFragment",
     "{{template \"inner\" .}}<a href=\"{{if .T}}?{{end}}{{template \"inner\" .}}\">",
     "{{define \"inner\"}}{{.H}}{{end}}", "<a href=\"/x?{{template \"inner\" .}}\">{{template \"inner\" .}}",
     "<a href=\"/x?%3cHello%3e\">&lt;Hello&gt;", "ambiguous context within a URL"},
};
INSTANTIATE_TEST_SUITE_P(Cases, SharedFragment, testing::Combine(testing::ValuesIn(kShared), testing::Bool()),
                         [](const auto& testInfo) {
                           return std::string(std::get<0>(testInfo.param).name) +
                                  (std::get<1>(testInfo.param) ? "_BadFirst" : "_GoodFirst");
                         });

TEST(Properties, ExecutionErrorAfterOutputReportsTheError) {
  auto set = parse({{"z.html", "<p>{{.H}}</p>{{.Nope}}"}});
  ASSERT_TRUE(set);
  fixtures::D d;
  std::string out;
  auto err = set->execute("z.html", tmpl::record(d), out);
  ASSERT_TRUE(err.has_value());
  // The missing field shows up only when the action is evaluated, after the analysis has accepted
  // the page, hence Exec and not Escape.
  EXPECT_EQ(err->kind, tmpl::Error::Exec);
  EXPECT_EQ(err->message,
            "template: z.html:1: executing \"z.html\" at <.Nope>: can't evaluate field Nope in type D");
  // An execution error does not poison the cached plan.
  std::string again;
  EXPECT_TRUE(set->execute("z.html", tmpl::record(d), again).has_value());
  EXPECT_EQ(set->analysisCount(), 1u);
}

}  // namespace
