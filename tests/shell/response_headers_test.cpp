// The headers the site adds, seen through its route table: pages get the strict policies and their caching
// rule, every other answer nosniff, and HSTS only when it is configured. Also robots.txt and sitemap.xml.

#include "response_headers.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contact/fake_notifier.hpp"
#include "crawler_files.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "site_pages.hpp"
#include "support/memory_body.hpp"
#include "support/run_task.hpp"
#include "web/http/target.hpp"

namespace {

// Takes the place of the environment lookup, so the settings don't vary with the variables of the
// machine running the tests.
std::string noVariables(std::string_view) { return ""; }

std::filesystem::path siteTemplates() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  return std::filesystem::path(source ? source : "../..") / "templates";
}

// Routes requests and runs their handlers directly, without a listener or socket. Each test calls
// start() before answer(), because server_ is null until then.
class SiteRoutes : public ::testing::Test {
 protected:
  // With nullopt no HSTS header is expected on any answer; a number becomes its max-age.
  void start(std::optional<std::uint64_t> hstsMaxAge) {
    auto templates = tmpl::parseGlob((siteTemplates() / "*.html").string());
    ASSERT_TRUE(templates) << templates.error().message;
    Config config = readSettings(noVariables).value().site;
    config.Domain = "acme.example";
    server_ = std::make_unique<Server>(config, std::move(*templates), contact::ContactSettings{},
                                       std::make_unique<contacttest::FakeNotifier>(),
                                       makeResponseHeaders(hstsMaxAge));
    server_->setupRoutes();
  }

  // Builds a request as if it had been parsed, lets the route table choose the handler and runs it
  // to get the response. A non-empty form adds a body and its content type, which replaces one
  // given in headers. The request only points to the body, a local here, so it must not be used
  // after this call.
  web::Response answer(const std::string& method, const std::string& target, const std::string& form = "",
                       const web::Headers& headers = {}) {
    web::Request request;
    request.method = method;
    request.target = target;
    request.headers = headers;
    EXPECT_TRUE(web::splitTarget(request));
    request.remoteAddr = "192.0.2.9:4000";
    testsupport::MemoryBody body(form);
    if (!form.empty()) {
      request.headers.set("Content-Type", "application/x-www-form-urlencoded");
      request.body = &body;
    }
    web::Router::Decision decision = server_->routes().route(request);
    EXPECT_NE(decision.handler, nullptr) << target;
    // The expectation above doesn't stop the test, so an empty response is returned instead of
    // dereferencing null.
    if (decision.handler == nullptr) return {};
    return testsupport::answerOf(*decision.handler, request);
  }

  std::unique_ptr<Server> server_;
};

// One request and what its answer must look like. page says whether the policies meant for HTML
// pages are expected or must be absent.
struct RouteCase {
  std::string method;
  std::string target;
  std::string form;
  int status;
  bool page;
  std::string cacheControl;  // "" for none
};

// Shared by the policy test and the HSTS test, so a row added here is checked by both. The rows
// include an incomplete form, which still answers 200 with a page, and a missing static file, so
// that a 404 is held to the header rules too.
const std::vector<RouteCase>& routeCases() {
  static const std::vector<RouteCase> cases = {
      {"GET", "/", "", 200, true, "no-cache"},
      {"GET", "/elsewhere", "", 200, true, "no-cache"},
      {"HEAD", "/over-mij", "", 200, true, "no-cache"},
      {"GET", "/contact", "", 200, true, "no-cache"},
      {"POST", "/contact", "name=Piet&email=p%40x.nl&message=Hallo", 200, true, "no-store"},
      {"POST", "/contact", "name=Piet", 200, true, "no-store"},
      {"GET", "/health", "", 200, false, ""},
      {"GET", "/robots.txt", "", 200, false, ""},
      {"GET", "/sitemap.xml", "", 200, false, ""},
      {"GET", "/static/nothing-here.css", "", 404, false, ""},
  };
  return cases;
}

TEST_F(SiteRoutes, PagesGetThePoliciesAndTheirCachingAndEveryAnswerGetsNosniff) {
  start(std::nullopt);
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.form);
    const web::Response answered = answer(c.method, c.target, c.form);
    const web::Headers sent = answered.sentFields();
    EXPECT_EQ(answered.status, c.status);
    // Comparing the whole list also catches a header sent twice, which looking up a single value
    // could miss.
    EXPECT_EQ(sent.all("X-Content-Type-Options"), (std::vector<std::string_view>{"nosniff"}));
    EXPECT_FALSE(sent.has("Strict-Transport-Security"));
    // A missing header reads as "", which is how the table writes that none is expected.
    EXPECT_EQ(sent.get("Cache-Control").value_or(""), c.cacheControl);
    if (!c.page) {
      EXPECT_FALSE(sent.has("Content-Security-Policy"));
      continue;
    }
    EXPECT_EQ(
        sent.get("Content-Security-Policy"),
        "default-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'");
    EXPECT_EQ(sent.get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(sent.get("Cross-Origin-Opener-Policy"), "same-origin");
    std::string permissions(sent.get("Permissions-Policy").value_or(""));
    // Searched one by one, so the order of the features and any further ones in the header are
    // left free.
    for (const char* denied : {"camera=()", "microphone=()", "geolocation=()", "payment=()"})
      EXPECT_NE(permissions.find(denied), std::string::npos) << denied;
    EXPECT_EQ(sent.get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(SiteRoutes, HstsIsSentOnEveryAnswerOnlyWhenConfigured) {
  // HSTS counts in seconds: 365 days of 86400 seconds are 31536000.
  start(31536000);
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.method + " " + c.target);
    const web::Response answered = answer(c.method, c.target, c.form);
    const web::Headers sent = answered.sentFields();
    EXPECT_EQ(sent.all("Strict-Transport-Security"), (std::vector<std::string_view>{"max-age=31536000"}));
  }
}

// Both bodies are compared in full, so the order of the pages and the line breaks count too. The
// addresses use the domain set in start(), and the entries carry no lastmod here.
TEST_F(SiteRoutes, RobotsAllowEverythingAndNameTheSitemapWhichListsThePages) {
  start(std::nullopt);
  web::Response robots = answer("GET", "/robots.txt");
  EXPECT_EQ(robots.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\n\nSitemap: https://acme.example/sitemap.xml\n");

  web::Response sitemap = answer("GET", "/sitemap.xml");
  EXPECT_EQ(sitemap.headers.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(sitemap.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url><loc>https://acme.example/</loc></url>\n"
            "  <url><loc>https://acme.example/over-mij</loc></url>\n"
            "  <url><loc>https://acme.example/contact</loc></url>\n"
            "  <url><loc>https://acme.example/privacy</loc></url>\n"
            "</urlset>\n");
}

// A page is dated by its own template and the shared fragments around it, whichever changed last; other
// pages' templates don't count.
TEST(SitemapXml, EachPageIsDatedByTheLastChangeOfItsTemplatesAndTheSharedFragments) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("sitemap-dates-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Noon UTC keeps the calendar date the same in zones less than twelve hours from UTC. File times
  // have a clock of their own, hence the conversion.
  const auto day = [](int y, unsigned m, unsigned d) {
    const std::chrono::sys_seconds noon =
        std::chrono::sys_days(
            std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))) +
        std::chrono::hours(12);
    return std::chrono::file_clock::from_sys(noon);
  };
  // The header (2026-05-17) is newer than the footer (2025-02-02), so the fragments give
  // 2026-05-17. That beats index.html (2026-03-01) and contact.html (2025-01-05), while
  // over-mij.html (2026-09-30) is newer and keeps its own date, which must not spread to the other
  // pages.
  const struct {
    const char* file;
    fs::file_time_type time;
  } files[] = {
      {"index.html", day(2026, 3, 1)},   {"over-mij.html", day(2026, 9, 30)},
      {"contact.html", day(2025, 1, 5)}, {"header.html", day(2026, 5, 17)},
      {"footer.html", day(2025, 2, 2)},
      // privacy.html is missing: only the fragments date it
  };
  for (const auto& f : files) {
    // The temporary stream closes at the end of this statement. Were it still open, its later
    // flush would overwrite the time set on the next line.
    std::ofstream(dir / f.file) << "x";
    fs::last_write_time(dir / f.file, f.time);
  }
  // The dates are read while the files still exist; the checks below need only the text, so the
  // folder can go first.
  const std::string xml = sitemapXml("acme.example", datedSitemapEntries(dir.string(), sitemapPages()));
  fs::remove_all(dir);
  for (const char* entry : {"<loc>https://acme.example/</loc><lastmod>2026-05-17</lastmod>",
                            "<loc>https://acme.example/over-mij</loc><lastmod>2026-09-30</lastmod>",
                            "<loc>https://acme.example/contact</loc><lastmod>2026-05-17</lastmod>",
                            "<loc>https://acme.example/privacy</loc><lastmod>2026-05-17</lastmod>"}) {
    EXPECT_NE(xml.find(entry), std::string::npos) << entry << "\n" << xml;
  }
}

// A page's answer is validated by its body: a browser that has it gets 304 without the body, in either form.
TEST_F(SiteRoutes, APageAnswersWithTheTagOfItsBodyAnd304ToARequestThatHasIt) {
  start(std::nullopt);
  const web::Response first = answer("GET", "/over-mij");
  const std::string tag(first.sentFields().get("ETag").value_or(""));
  ASSERT_FALSE(tag.empty());
  // An opening quote means a strong tag; a weak one would start with W/.
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(answer("GET", "/over-mij").sentFields().get("ETag"), tag) << "the same page, the same tag";
  EXPECT_NE(answer("GET", "/contact").sentFields().get("ETag"), tag);
  EXPECT_EQ(answer("HEAD", "/over-mij").sentFields().get("ETag"), tag);

  std::string gzipTag = tag;
  // Goes in before the closing quote: "abc" becomes "abc-gzip", with the suffix inside the quotes.
  gzipTag.insert(gzipTag.size() - 1, "-gzip");
  struct Case {
    std::string ifNoneMatch;
    int status;
    std::string tagSent;
  };
  // A match anywhere in the list is enough for 304, and the answer repeats the tag of the form the
  // browser holds, plain or gzip. A tag that matches neither gets the full page with the plain
  // tag.
  const std::vector<Case> cases = {
      {tag, 304, tag},         {"\"other\", " + tag, 304, tag},
      {"W/" + tag, 304, tag},  // If-None-Match compares weakly
      {gzipTag, 304, gzipTag}, {"\"other\"", 200, tag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    web::Headers headers;
    headers.set("If-None-Match", c.ifNoneMatch);
    const web::Response answered = answer("GET", "/over-mij", "", headers);
    const web::Headers sent = answered.sentFields();
    EXPECT_EQ(answered.status, c.status);
    EXPECT_EQ(sent.get("ETag"), c.tagSent);
    EXPECT_EQ(sent.get("Cache-Control"), "no-cache");
    if (c.status == 304) {
      EXPECT_TRUE(answered.bodyBytes().empty());
      // Caches need this on a 304 as well, because the stored page differs by the encoding asked
      // for.
      EXPECT_EQ(sent.get("Vary"), "Accept-Encoding");
    }
  }
  // What answers a POST shows what the visitor sent: never validated, never 304.
  web::Headers headers;
  // The star matches whatever exists, so a POST answer that took part in validation would show up
  // here as something other than 200.
  headers.set("If-None-Match", "*");
  const web::Response posted = answer("POST", "/contact", "name=Piet", headers);
  EXPECT_EQ(posted.status, 200);
  EXPECT_FALSE(posted.sentFields().has("ETag"));
}

// Escaping turns a&b<c> into a&amp;b&lt;c&gt;, in which the raw a&b no longer occurs. The folder
// doesn't exist, which also shows that pages without any file to date them are still listed.
TEST(SitemapXml, ADomainWithMarkupStaysWellFormed) {
  std::string xml = sitemapXml("a&b<c>", datedSitemapEntries("no-such-folder", sitemapPages()));
  EXPECT_EQ(xml.find("a&b"), std::string::npos);
  EXPECT_NE(xml.find("<loc>https://a&amp;b&lt;c&gt;/contact</loc>"), std::string::npos) << xml;
}

}  // namespace
