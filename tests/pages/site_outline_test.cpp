// The site's outline: each page's record carries its canonical path and the navigation with its own link
// marked, and a template walks the links to the end.
#include "pages/site_outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pages/pages.hpp"
#include "support.hpp"

namespace {

std::vector<pages::PageEntry> threePages() {
  return {{"home", "/", "index.html", "Home", "Start"},
          {"hidden", "/verborgen", "hidden.html", "Hidden", ""},
          {"about", "/over-mij", "over-mij.html", "About", "Over mij"}};
}

// The links of a chain as "path label" pairs, the current one starred.
std::vector<std::string> walk(const NavLink* link) {
  std::vector<std::string> seen;
  for (; link != nullptr && seen.size() < 10; link = link->Next)
    seen.push_back(link->Path + " " + link->Label + (link->Current ? "*" : ""));
  return seen;
}

TEST(SiteOutline, EachPageShowsTheLinksInOrderWithItsOwnMarked) {
  const pages::SiteOutline outline(threePages());
  using Links = std::vector<std::string>;
  EXPECT_EQ(walk(outline.navFor("home")), (Links{"/ Start*", "/over-mij Over mij"}));
  EXPECT_EQ(walk(outline.navFor("about")), (Links{"/ Start", "/over-mij Over mij*"}));
  // A page without a link of its own, or a key of no page, shows the links with none marked.
  EXPECT_EQ(walk(outline.navFor("hidden")), (Links{"/ Start", "/over-mij Over mij"}));
  EXPECT_EQ(walk(outline.navFor("nope")), (Links{"/ Start", "/over-mij Over mij"}));
  EXPECT_EQ(outline.navFor("nope"), outline.navFor(""));
  EXPECT_EQ(pages::SiteOutline().navFor("home"), nullptr);
}

TEST(SiteOutline, LinksStayValidWhenTheOutlineMoves) {
  pages::SiteOutline first(threePages());
  const NavLink* before = first.navFor("about");
  pages::SiteOutline moved(std::move(first));
  EXPECT_EQ(moved.navFor("about"), before);
  EXPECT_EQ(walk(moved.navFor("about")).size(), 2u);
  ASSERT_NE(moved.find("hidden"), nullptr);
  EXPECT_EQ(moved.find("hidden")->Template, "hidden.html");
  EXPECT_EQ(moved.find("nope"), nullptr);
}

TEST(SiteOutline, TheRecordCarriesTheCanonicalPathAndTheNavigation) {
  pagestest::ScopedTimeZone zone("Europe/Amsterdam");
  // The links walked by a template that calls itself, as the site's header does.
  auto set = pagestest::parseFixture(
      {{"page.html",
        "<link href=\"https://{{.Domain}}/{{.CanonicalPath}}\">"
        "{{with .Nav}}{{template \"link\" .}}{{end}}"},
       {"link.html",
        "{{define \"link\"}}<a href=\"{{.Path}}\"{{if .Current}} aria-current=\"page\"{{end}}>{{.Label}}</a>"
        "{{with .Next}}{{template \"link\" .}}{{end}}{{end}}"}});
  pages::Pages pages(
      pagestest::sampleConfig(), set, [] { return pagestest::utc(2026, 6, 15); },
      pages::SiteOutline(threePages()));
  struct Case {
    std::string key;
    std::string canonicalPath;
    std::string html;
  };
  const std::string start = "<a href=\"/\">Start</a>";
  const std::string about = "<a href=\"/over-mij\">Over mij</a>";
  const std::vector<Case> cases = {
      {"home", "",
       "<link href=\"https://acme.example/\"><a href=\"/\" aria-current=\"page\">Start</a>" + about},
      {"about", "over-mij",
       "<link href=\"https://acme.example/over-mij\">" + start +
           "<a href=\"/over-mij\" aria-current=\"page\">Over mij</a>"},
      {"hidden", "verborgen", "<link href=\"https://acme.example/verborgen\">" + start + about},
      {"nope", "", "<link href=\"https://acme.example/\">" + start + about},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    PageData data = pages.createPageData("t", c.key);
    EXPECT_EQ(data.CanonicalPath, c.canonicalPath);
    EXPECT_EQ(data.Nav, pages.site().navFor(c.key));
    EXPECT_EQ(pages.renderTemplate("page.html", data).bodyBytes(), c.html);
  }
}

}  // namespace
