// A page rendered again from the same set with an equal record is answered with the bytes of the last
// rendering; anything that could change the page renders it afresh.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pages/pages.hpp"
#include "pages/remembered_pages.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace {

using pagestest::utc;

// Every field of the record, so that a change of any of them shows in the page.
constexpr std::string_view kEveryField =
    "<p>{{.Title}}|{{.CurrentPage}}|{{.CurrentYear}}|{{.ErrorMessage}}|{{.SuccessMessage}}|{{.AboutName}}|"
    "{{.AgeYears}}|{{.SonAgeYears}}|{{.Config.AboutName}}|{{.FormData.Name}}|{{.FormData.Message}}|"
    "{{.CompanyName}}|{{.KVK}}|{{.Email}}|{{.Phone}}|{{.Street}}|{{.PostalCode}}|{{.Village}}|{{.Domain}}|"
    "{{.Port}}|{{.TelegramChatID}}|{{.BirthDate}}|{{.SonBirthDate}}|{{.BTWID}}</p>";

class RememberedPagesTest : public ::testing::Test {
 protected:
  std::shared_ptr<const tmpl::TemplateSet> set_ = pagestest::parseFixture(
      {{"every.html", std::string(kEveryField)}, {"other.html", "<b>{{.Title}}</b>"}});
  pages::Pages pages_{pagestest::sampleConfig(), set_, [] { return utc(2026, 6, 15); }};

  // What the set itself makes of `name` with `data`: a rendering that no remembered page can stand in for.
  static std::string fresh(const tmpl::TemplateSet& set, std::string_view name, const PageData& data) {
    std::string out;
    EXPECT_FALSE(set.execute(name, tmpl::record(data), out));
    return out;
  }
};

TEST_F(RememberedPagesTest, AnEqualRecordGivesTheFreshRenderingsBytesWithoutRendering) {
  const PageData data = pages_.createPageData("Home", "home");
  web::Response first = pages_.renderTemplate("every.html", data);
  EXPECT_EQ(pages_.renderCount(), 1u);
  // A record built anew for the next request, equal to the first.
  web::Response again = pages_.renderTemplate("every.html", pages_.createPageData("Home", "home"));
  EXPECT_EQ(pages_.renderCount(), 1u);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.bodyBytes(), fresh(*set_, "every.html", data));
  EXPECT_EQ(again.bodyBytes(), first.bodyBytes());
  // The bytes themselves are shared, not copied per answer.
  ASSERT_NE(again.sharedBody, nullptr);
  EXPECT_EQ(again.sharedBody, first.sharedBody);
  EXPECT_EQ(again.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RememberedPagesTest, AChangedFieldRendersAfresh) {
  struct Case {
    std::string name;
    std::function<void(PageData&)> change;
  };
  const std::vector<Case> cases = {
      {"title", [](PageData& d) { d.Title = "Other"; }},
      {"current page", [](PageData& d) { d.CurrentPage = "about"; }},
      {"year", [](PageData& d) { d.CurrentYear = 2027; }},
      {"error message", [](PageData& d) { d.ErrorMessage = "fout"; }},
      {"success message", [](PageData& d) { d.SuccessMessage = "dank"; }},
      {"about name", [](PageData& d) { d.AboutName = "Jan"; }},
      {"age", [](PageData& d) { d.AgeYears = 46; }},
      {"son's age", [](PageData& d) { d.SonAgeYears = 14; }},
      {"setting", [](PageData& d) { d.config.CompanyName = "Acme Linux B.V."; }},
      {"last setting", [](PageData& d) { d.config.BTWID = "NL1"; }},
      {"setting reached through Config", [](PageData& d) { d.config.AboutName = "Klaas"; }},
      {"one byte longer", [](PageData& d) { d.Title += "!"; }},
  };
  const PageData base = pages_.createPageData("Home", "home");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before(pages_.renderTemplate("every.html", base).bodyBytes());
    const std::size_t renders = pages_.renderCount();
    PageData changed = base;
    c.change(changed);
    const std::string after(pages_.renderTemplate("every.html", changed).bodyBytes());
    EXPECT_EQ(pages_.renderCount(), renders + 1);
    EXPECT_EQ(after, fresh(*set_, "every.html", changed));
    EXPECT_NE(after, before);
    // And back: the page of the first record again, not the changed one's.
    EXPECT_EQ(pages_.renderTemplate("every.html", base).bodyBytes(), before);
  }
}

TEST_F(RememberedPagesTest, AReloadRendersWithTheNewSetAtOnce) {
  const PageData data = pages_.createPageData("Home", "home");
  EXPECT_EQ(pages_.renderTemplate("other.html", data).bodyBytes(), "<b>Home</b>");
  auto reloaded = pagestest::parseFixture({{"other.html", "<i>{{.Title}}</i>"}});
  pages_.replaceTemplates(reloaded);
  EXPECT_EQ(pages_.renderTemplate("other.html", data).bodyBytes(), "<i>Home</i>");
  // The same text parsed again is a new set too: it renders once, then is remembered.
  pages_.replaceTemplates(pagestest::parseFixture({{"other.html", "<i>{{.Title}}</i>"}}));
  const std::size_t renders = pages_.renderCount();
  EXPECT_EQ(pages_.renderTemplate("other.html", data).bodyBytes(), "<i>Home</i>");
  EXPECT_EQ(pages_.renderTemplate("other.html", data).bodyBytes(), "<i>Home</i>");
  EXPECT_EQ(pages_.renderCount(), renders + 1);
}

TEST_F(RememberedPagesTest, EachTemplateHasItsOwnRendering) {
  const PageData data = pages_.createPageData("Home", "home");
  const std::string every = fresh(*set_, "every.html", data);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(pages_.renderTemplate("every.html", data).bodyBytes(), every);
    EXPECT_EQ(pages_.renderTemplate("other.html", data).bodyBytes(), "<b>Home</b>");
  }
  EXPECT_EQ(pages_.renderCount(), 2u);
}

TEST_F(RememberedPagesTest, AnotherPagesWithTheSameRecordRendersItsOwnSet) {
  pages::Pages other(pagestest::sampleConfig(),
                     pagestest::parseFixture({{"other.html", "<u>{{.Title}}</u>"}}),
                     [] { return utc(2026, 6, 15); });
  const PageData data = pages_.createPageData("Home", "home");
  EXPECT_EQ(pages_.renderTemplate("other.html", data).bodyBytes(), "<b>Home</b>");
  EXPECT_EQ(other.renderTemplate("other.html", data).bodyBytes(), "<u>Home</u>");
  EXPECT_EQ(pages_.renderTemplate("other.html", data).bodyBytes(), "<b>Home</b>");
}

TEST_F(RememberedPagesTest, MorePagesThanAThreadKeepsStillRenderRight) {
  std::vector<std::pair<std::string, std::string>> files;
  const std::size_t count = pages::kRememberedPagesPerThread + 3;
  for (std::size_t i = 0; i < count; ++i)
    files.emplace_back("p" + std::to_string(i) + ".html", std::to_string(i) + ":{{.Title}}");
  pages::Pages many(pagestest::sampleConfig(), pagestest::parseFixture(files),
                    [] { return utc(2026, 6, 15); });
  const PageData data = many.createPageData("t", "home");
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(many.renderTemplate(files[i].first, data).bodyBytes(), std::to_string(i) + ":t");
  // Cycling through more pages than are kept gives each one's own bytes; fewer are kept than rendered.
  EXPECT_GT(many.renderCount(), count);
}

TEST_F(RememberedPagesTest, WhatAVisitorTypedAndFailuresAreNotKept) {
  PageData form = pages_.createPageData("Contact", "contact");
  form.FormData.Name = "Anna";
  form.FormData.Message = "Mijn laptop";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(pages_.renderTemplate("every.html", form).bodyBytes(), fresh(*set_, "every.html", form));
  EXPECT_EQ(pages_.renderCount(), 2u);
  EXPECT_EQ(pages_.renderTemplate("every.html", form).sharedBody, nullptr);

  // A failure is logged each time: nothing of it is remembered.
  auto broken = pagestest::parseFixture({{"broken.html", "<p>{{.Nope}}</p>"}});
  pages_.replaceTemplates(broken);
  testsupport::LogCapture log;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pages_.renderTemplate("broken.html", form).status, 500);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(pages_.renderTemplate("broken.html", pages_.createPageData("t", "home")).status, 500);
  EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(RememberedPagesTest, APageOverTheBoundIsRenderedEachTime) {
  const std::string atBound(pages::kMaxRememberedPageBytes, 'a');
  pages::Pages big(pagestest::sampleConfig(),
                   pagestest::parseFixture({{"at.html", atBound}, {"over.html", atBound + "b"}}),
                   [] { return utc(2026, 6, 15); });
  const PageData data = big.createPageData("t", "home");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(big.renderTemplate("at.html", data).bodyBytes(), atBound);
  EXPECT_EQ(big.renderCount(), 1u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(big.renderTemplate("over.html", data).bodyBytes(), atBound + "b");
  EXPECT_EQ(big.renderCount(), 3u);
}

// Threads render records of their own and shared ones while the set is replaced: each page is exactly what
// a fresh rendering from one of the sets gives, and once a thread has seen a reload it gets the new set's.
TEST_F(RememberedPagesTest, ThreadsRenderingWhileTheSetIsReplaced) {
  std::vector<std::shared_ptr<const tmpl::TemplateSet>> sets;
  for (int s = 0; s < 4; ++s)
    sets.push_back(pagestest::parseFixture({{"other.html", "<p>" + std::to_string(s) + ":{{.Title}}</p>"}}));
  pages_.replaceTemplates(sets[0]);
  const std::vector<std::string> titles = {"a", "b", "c"};
  std::atomic<int> latest{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const int seen = latest.load();
        const std::string& title = titles[static_cast<std::size_t>(i + t) % titles.size()];
        const std::string body = std::string(
            pages_.renderTemplate("other.html", pages_.createPageData(title, "home")).bodyBytes());
        bool fromASet = false;
        for (int s = seen; s < 4; ++s)
          fromASet = fromASet || body == "<p>" + std::to_string(s) + ":" + title + "</p>";
        if (!fromASet) ++wrong;
      }
    });
  for (int s = 1; s < 4; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pages_.replaceTemplates(sets[static_cast<std::size_t>(s)]);
    latest = s;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pages_.renderTemplate("other.html", pages_.createPageData("a", "home")).bodyBytes(),
            "<p>3:a</p>");
}

}  // namespace
