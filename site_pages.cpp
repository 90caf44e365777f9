/*
 * Checks the page table while compiling, then derives from its rows the contact page, an outline
 * with the titles filled in, and the sitemap's pages.
 */
#include "site_pages.hpp"

#include <algorithm>
#include <string>

namespace {

constexpr std::string_view kCompanyPlaceholder = "{company}";

constexpr bool hasOneContactPage() {
  return std::ranges::count(kSitePages, PageHandler::Contact, &SitePage::Handler) == 1;
}
static_assert(hasOneContactPage(), "the contact form has one page");

// A key names one page and a path routes to one.
constexpr bool keysAndPathsDiffer() {
  for (const SitePage& a : kSitePages)
    for (const SitePage& b : kSitePages)
      if (&a != &b && (a.Key == b.Key || a.Path == b.Path)) return false;
  return true;
}
static_assert(keysAndPathsDiffer(), "two pages share a key or a path");

std::string titleFor(std::string_view title, const Config& config) {
  std::string text(title);
  // Just the first placeholder is replaced, in one pass, so a company name that holds the same
  // text isn't expanded again. A title without one, such as the home page's, stays as it is.
  if (auto at = text.find(kCompanyPlaceholder); at != std::string::npos)
    text.replace(at, kCompanyPlaceholder.size(), config.CompanyName);
  return text;
}

}  // namespace

const SitePage& contactPage() {
  // Dereferenced without a check for the end: hasOneContactPage() has already proved that the row
  // exists.
  return *std::ranges::find(kSitePages, PageHandler::Contact, &SitePage::Handler);
}

pages::SiteOutline siteOutline(const Config& config) {
  std::vector<pages::PageEntry> entries;
  for (const SitePage& page : kSitePages)
    entries.push_back({std::string(page.Key), std::string(page.Path), std::string(page.Template),
                       titleFor(page.Title, config), std::string(page.NavLabel)});
  return pages::SiteOutline(std::move(entries));
}

std::vector<const SitePage*> sitemapPages() {
  std::vector<const SitePage*> pages;
  // By reference, because the pointers kept must point into the table and not at a loop copy.
  for (const SitePage& page : kSitePages)
    if (page.InSitemap) pages.push_back(&page);
  return pages;
}
