#include "pages/pages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "support/log_capture.hpp"
#include "tmpl/value.hpp"

namespace {

using pagestest::utc;

// What a field name gives at the top of a record, as its textual form; "error" when the lookup fails.
std::string lookUp(const PageData& data, std::string_view name) {
  // The lookup goes through the same record view that rendering uses, so a name that resolves here
  // resolves in a template too.
  auto value = tmpl::lookupField(tmpl::record(data), name);
  if (!value) return "error";
  std::string text;
  // A nested record such as Config has no textual form, which is how it is told apart from an
  // empty string.
  if (!tmpl::appendTextForm(*value, text)) return "record";
  return text;
}

pages::Clock fixedClock(std::chrono::system_clock::time_point at) {
  // The instant is captured by value, so the clock stays valid after the argument is gone and
  // gives the same time on each call.
  return [at] { return at; };
}

const pages::PageEntry kHome{"home", "/", "index.html",
                             "Linux-migratieservice - uw computer nieuw leven geven", "Home"};
const pages::PageEntry kAbout{"about", "/over-mij", "over-mij.html", "Over mij - Acme Linux", "Over mij"};

class PagesTest : public ::testing::Test {
 protected:
  // Pages over a set holding only `files`, at noon UTC on 15 June 2026 (the same day in every zone used).
  pages::Pages makePages(std::vector<std::pair<std::string, std::string>> files,
                         Config config = pagestest::sampleConfig(),
                         std::chrono::system_clock::time_point at = utc(2026, 6, 15)) {
    // The list is moved into the parser because it was taken by value and isn't needed afterwards.
    auto set = pagestest::parseFixture(std::move(files));
    return pages::Pages(config, set, fixedClock(at));
  }

  pagestest::ScopedTimeZone zone_{"Europe/Amsterdam"};
};

TEST_F(PagesTest, RecordReachesConfigFieldsAtTheTopAndHidesTheConfigsAboutName) {
  auto pages = makePages({{"index.html", "x"}});
  PageData home = pages.createPageData("Home", "home");

  // CompanyName and SonBirthDate are set in the config, yet resolve without the Config prefix;
  // Title and the names after it are the record's own.
  EXPECT_EQ(lookUp(home, "CompanyName"), "Acme Linux");
  EXPECT_EQ(lookUp(home, "SonBirthDate"), "2012-02-29");
  EXPECT_EQ(lookUp(home, "Title"), "Home");
  EXPECT_EQ(lookUp(home, "CurrentPage"), "home");
  EXPECT_EQ(lookUp(home, "CurrentYear"), "2026");
  EXPECT_EQ(lookUp(home, "AboutName"), "");  // the record's own, empty outside the about page
  EXPECT_EQ(lookUp(home, "Config"), "record");
  EXPECT_EQ(lookUp(home, "FormData"), "record");
  EXPECT_EQ(lookUp(home, "Nope"), "error");

  // The config's AboutName stays reachable by naming Config first, in two lookups, as
  // {{.Config.AboutName}} does in a template.
  auto config = tmpl::lookupField(tmpl::record(home), "Config");
  ASSERT_TRUE(config);
  auto aboutName = tmpl::lookupField(*config, "AboutName");
  ASSERT_TRUE(aboutName);
  EXPECT_EQ(aboutName->textView(), "Piet Pieters");

  home.FormData.Service = "Hulp op afstand";
  // The record view is made anew after the form was filled in, so the lookup sees the changed
  // value.
  auto form = tmpl::lookupField(tmpl::record(home), "FormData");
  ASSERT_TRUE(form);
  auto service = tmpl::lookupField(*form, "Service");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->textView(), "Hulp op afstand");
}

TEST_F(PagesTest, RecordCarriesTheSettingsAndNothingElseYet) {
  auto pages = makePages({{"index.html", "x"}});
  PageData data = pages.createPageData("t", "home");
  EXPECT_EQ(data.config, pagestest::sampleConfig());
  // The chat's settings never reach the Config (the settings test pins that), so no page can show them.
  EXPECT_EQ(lookUp(data, "TelegramBotToken"), "");
  EXPECT_EQ(data.ErrorMessage, "");
  EXPECT_EQ(data.SuccessMessage, "");
  EXPECT_EQ(data.FormData.Name, "");
  EXPECT_EQ(data.AgeYears, 0);
  EXPECT_EQ(data.SonAgeYears, 0);
}

TEST_F(PagesTest, CurrentYearIsTheLocalYear) {
  struct Case {
    std::chrono::system_clock::time_point at;
    std::int64_t year;
  };
  const std::vector<Case> cases = {
      {utc(2026, 12, 31, 23, 30), 2027},  // 00:30 on 1 January in Amsterdam
      {utc(2026, 12, 31, 22, 59), 2026},  // 23:59 on 31 December
      {utc(2027, 1, 1, 0, 0), 2027},
  };
  for (const auto& c : cases) {
    // The clock is handed over at construction, so each instant needs a Pages object of its own.
    auto pages = makePages({{"index.html", "x"}}, pagestest::sampleConfig(), c.at);
    EXPECT_EQ(pages.createPageData("t", "home").CurrentYear, c.year);
  }
}

TEST_F(PagesTest, HomeRendersIndexWithItsTitleAndAnHtmlContentType) {
  auto pages =
      makePages({{"index.html", "<p>{{.Title}}|{{.CurrentPage}}|{{.AboutName}}|{{.CompanyName}}</p>"}});
  web::Response response = pages.plainPage(kHome);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.bodyBytes(),
            "<p>Linux-migratieservice - uw computer nieuw leven geven|home||Acme Linux</p>");
}

TEST_F(PagesTest, ContentTypeIsSniffedFromThePage) {
  // The file extension is .html for both, so only the content can make the difference. The second
  // page also shows that white space before the doctype doesn't hide it.
  auto pages =
      makePages({{"plain.html", "Just {{.CompanyName}}"}, {"page.html", "\n  <!DOCTYPE html><b>x</b>"}});
  PageData data = pages.createPageData("t", "home");
  EXPECT_EQ(pages.renderTemplate("plain.html", data).headers.get("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(pages.renderTemplate("page.html", data).headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PagesTest, FailedRenderingAnswersTheCleanErrorAndLogsOnce) {
  struct Case {
    std::string name;
    std::string page;
  };
  // The second row fails after a paragraph has already been produced, so the exact body below
  // proves that partial output is dropped.
  const std::vector<Case> cases = {
      {"missing template", "absent.html"},
      {"missing field after output", "broken-field.html"},
      {"escaping that can't be worked out", "broken-escape.html"},
  };
  auto pages = makePages({{"broken-field.html", "<p>partial output</p>{{.Nope}}<p>more</p>"},
                          {"broken-escape.html", "<a href=\"{{.Title}}"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the count at one line per failure instead of adding up over
    // the rows.
    testsupport::LogCapture log;
    web::Response response = pages.renderTemplate(c.page, pages.createPageData("t", "home"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.bodyBytes(), "Internal Server Error\n");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
    // This must stop the test when it fails, since the next check indexes the first line. The
    // stamp and its space take 20 characters, and the prefix compared after it 26.
    ASSERT_EQ(log.lines().size(), 1u);
    // The stamp "YYYY/MM/DD HH:MM:SS " comes first.
    EXPECT_EQ(log.lines()[0].substr(20, 26), "Template execution error: ") << log.lines()[0];
  }
}

TEST_F(PagesTest, AboutPageShowsTheOwnerAndBothAges) {
  struct Case {
    std::string birthDate;
    std::string sonBirthDate;
    std::chrono::system_clock::time_point today;
    std::string expected;  // AgeYears|SonAgeYears
  };
  const std::vector<Case> cases = {
      {"1980-06-15", "2012-02-29", utc(2026, 6, 15), "46|14"},  // birthday today
      {"1980-06-16", "2012-02-29", utc(2026, 6, 15), "45|14"},  // birthday tomorrow
      {"1980-06-15", "2012-02-29", utc(2027, 2, 28), "46|14"},  // no 29 February in 2027 ...
      {"1980-06-15", "2012-02-29", utc(2027, 3, 1), "46|15"},   // ... so the son's age goes up on 1 March
      {"2026-09-01", "2012-02-29", utc(2026, 6, 15), "-1|14"},  // later this year
      {"2031-01-01", "2012-02-29", utc(2026, 6, 15), "-5|14"},  // a future year
      {"1980-6-15", "2012-02-29", utc(2026, 6, 15), "0|14"},    // single-digit month
      {"1980-06-5", "2012-02-29", utc(2026, 6, 15), "0|14"},    // single-digit day
      {"1980-02-30", "2012-02-29", utc(2026, 6, 15), "0|14"},   // a day February doesn't have
      {"1980-06-15 ", "2012-02-29", utc(2026, 6, 15), "0|14"},  // trailing space
      {"1980-06-15T08:00:00", "2012-02-29", utc(2026, 6, 15), "0|14"},
      {"", "2012-02-29", utc(2026, 6, 15), "0|14"},
      {"1980-06-15", "2012-2-29", utc(2026, 6, 15), "46|0"},
      // Late on 14 June in UTC is already 15 June in Amsterdam.
      {"1980-06-15", "2012-06-15", utc(2026, 6, 14, 23, 0), "46|14"},
  };
  for (const auto& c : cases) {
    Config config = pagestest::sampleConfig();
    config.BirthDate = c.birthDate;
    config.SonBirthDate = c.sonBirthDate;
    auto pages = makePages({{"over-mij.html", "{{.AgeYears}}|{{.SonAgeYears}}"}}, config, c.today);
    EXPECT_EQ(pages.aboutPage(kAbout).bodyBytes(), c.expected)
        << '"' << c.birthDate << "\", \"" << c.sonBirthDate << '"';
  }

  auto pages =
      makePages({{"over-mij.html", "{{.Title}}|{{.CurrentPage}}|{{.AboutName}}|{{.Config.AboutName}}"}});
  web::Response response = pages.aboutPage(kAbout);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.bodyBytes(), "Over mij - Acme Linux|about|Piet Pieters|Piet Pieters");
}

}  // namespace

namespace {

// A reload swaps the whole set while other threads render: each page comes whole from one set or the other,
// and renderings after the swap use the new one.
TEST_F(PagesTest, ReplacedTemplatesServeLaterRenderingsWhole) {
  const std::string first(4000, 'a');
  const std::string second(4000, 'b');
  auto pages = makePages({{"index.html", first}});
  EXPECT_EQ(pages.plainPage(kHome).bodyBytes(), first);

  auto replacement = pagestest::parseFixture({{"index.html", second}});
  std::atomic<bool> swapped{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> renderers;
  for (int t = 0; t < 4; ++t)
    renderers.emplace_back([&] {
      // Bounded: until the swap is seen, and at most a few thousand pages.
      for (int i = 0; i < 5000; ++i) {
        bool after = swapped.load();
        std::string body(pages.plainPage(kHome).bodyBytes());
        if (body != first && body != second) ++mixed;
        if (after && body != second) ++mixed;
        if (after && i > 100) break;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pages.replaceTemplates(replacement);
  swapped = true;
  for (auto& thread : renderers) thread.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(pages.plainPage(kHome).bodyBytes(), second);
  EXPECT_EQ(pages.templates(), replacement);
}

}  // namespace
