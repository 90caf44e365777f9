// The table of the site's pages: every page of it answers on its route, the sitemap lists each page marked
// for it, and every page's navigation links each page that has a label, its own marked current.
#include "site_pages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "contact/fake_notifier.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "support/run_task.hpp"
#include "web/http/target.hpp"

namespace {

// Without SITE_SOURCE_DIR the path is relative to the working directory, so the tests then have to
// run two levels below the directory that holds templates.
std::filesystem::path siteTemplates() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  return std::filesystem::path(source ? source : "../..") / "templates";
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The text between `open` and the next `close`, or "".
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  auto start = text.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  auto end = text.find(close, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

class SitePages : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps GoogleTest from running the test body, so no test reaches
  // get() with server_ still null.
  void SetUp() override {
    auto templates = tmpl::parseGlob((siteTemplates() / "*.html").string());
    ASSERT_TRUE(templates) << templates.error().message;
    // The lookup ignores the name asked for and gives the same answer to each, so no setting comes
    // through it from the environment of the machine running the tests.
    auto settings = readSettings([](std::string_view) { return std::string(); });
    ASSERT_TRUE(settings) << settings.error();
    Config config = settings->site;
    // The tests repeat these two values in the titles, canonical links and sitemap entries they
    // expect; change them together.
    config.CompanyName = "Acme Linux";
    config.Domain = "acme.example";
    server_ = std::make_unique<Server>(config, std::move(*templates), settings->contact,
                                       std::make_unique<contacttest::FakeNotifier>());
    // Has to come before the first get(), which looks its handler up in the server's routes.
    server_->setupRoutes();
  }

  // Hands the request straight to the router and runs the handler it picks, with no socket
  // involved. The remote address comes from a range reserved for documentation.
  web::Response get(std::string_view target) {
    web::Request request;
    request.method = "GET";
    request.target = std::string(target);
    EXPECT_TRUE(web::splitTarget(request));
    request.remoteAddr = "192.0.2.9:4000";
    web::Router::Decision decision = server_->routes().route(request);
    EXPECT_NE(decision.handler, nullptr) << target;
    // EXPECT_NE records the failure but carries on, so this return is what prevents the null
    // handler from being dereferenced below.
    if (decision.handler == nullptr) return {};
    return testsupport::answerOf(*decision.handler, request);
  }

  std::unique_ptr<Server> server_;
};

TEST_F(SitePages, EveryPageOfTheTableAnswersOnItsRouteWithItsTitleAndCanonicalAddress) {
  for (const SitePage& page : kSitePages) {
    SCOPED_TRACE(std::string(page.Path));
    web::Response response = get(page.Path);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    const std::string html(response.bodyBytes());
    std::string title(page.Title);
    // 9 is the length of "{company}". Only the first placeholder is replaced, and a title without
    // one is compared as it stands.
    if (auto at = title.find("{company}"); at != std::string::npos) title.replace(at, 9, "Acme Linux");
    EXPECT_EQ(between(html, "<title>", "</title>"), title);
    EXPECT_EQ(between(html, "<link rel=\"canonical\" href=\"", "\""),
              "https://acme.example" + std::string(page.Path));
  }
}

TEST_F(SitePages, TheSitemapListsEveryPageMarkedForIt) {
  const std::string sitemap(get("/sitemap.xml").bodyBytes());
  for (const SitePage& page : kSitePages) {
    SCOPED_TRACE(std::string(page.Path));
    // The closing tag is part of the entry so that a path which begins another, as "/" does, isn't
    // counted inside the longer address.
    const std::string entry = "<loc>https://acme.example" + std::string(page.Path) + "</loc>";
    EXPECT_EQ(count(sitemap, entry), page.InSitemap ? 1u : 0u) << sitemap;
  }
}

TEST_F(SitePages, EveryPageLinksEachPageWithALabelAndMarksItsOwn) {
  for (const SitePage& shown : kSitePages) {
    SCOPED_TRACE("on " + std::string(shown.Path));
    const std::string html(get(shown.Path).bodyBytes());
    const std::string nav = between(html, "<nav class=\"site-nav\" aria-label=\"Hoofdmenu\">", "</nav>");
    // Also catches a changed nav tag: between() gives "" when either marker is missing, and
    // stopping here avoids a failure for each link.
    ASSERT_FALSE(nav.empty());
    for (const SitePage& linked : kSitePages) {
      SCOPED_TRACE("link to " + std::string(linked.Path));
      const std::string href = "<a href=\"" + std::string(linked.Path) + "\"";
      // Compares addresses, not contents. This works because both loops take references into the
      // same table; a copy in either loop would never match.
      const std::string mark = &linked == &shown ? " aria-current=\"page\"" : "";
      const std::string link = href + mark + ">" + std::string(linked.NavLabel) + "</a>";
      // Counts the link with or without the mark, while the check below wants its exact form.
      // Together they rule out a second link to the same page that differs only in its mark.
      EXPECT_EQ(count(nav, href), linked.NavLabel.empty() ? 0u : 1u) << nav;
      if (!linked.NavLabel.empty()) {
        EXPECT_EQ(count(nav, link), 1u) << nav;
      }
    }
    // Searches the whole page rather than the nav, so a mark elsewhere fails too. A page without a
    // label must carry none.
    EXPECT_EQ(count(html, "aria-current=\"page\""), shown.NavLabel.empty() ? 0u : 1u);
  }
}

}  // namespace
