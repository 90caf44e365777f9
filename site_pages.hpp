#pragma once
// The site's pages, described once: the routes, the sitemap, the main navigation and the check of a template
// set before it serves all read this table. Adding a page is one row here and its template in templates/.

#include <string_view>
#include <vector>

#include "config.hpp"
#include "pages/site_outline.hpp"

// How a page answers.
enum class PageHandler {
  Plain,    // its template with the settings only
  About,    // with the owner's name and the two ages
  Contact,  // the contact form and its submissions; exactly one page
};

struct SitePage {
  std::string_view Path;      // its route, that path exactly; "/" also answers every path no route claims
  std::string_view Key;       // the record's CurrentPage
  std::string_view Template;  // the file in templates/ that renders it
  std::string_view Title;     // the record's Title; "{company}" stands for COMPANY_NAME
  std::string_view NavLabel;  // its link's text in the main navigation, in table order; empty: no link
  bool InSitemap;
  PageHandler Handler;
};

inline constexpr SitePage kSitePages[] = {
    {"/", "home", "index.html", "Linux-migratieservice - uw computer nieuw leven geven", "Home", true,
     PageHandler::Plain},
    {"/over-mij", "about", "over-mij.html", "Over mij - {company}", "Over mij", true, PageHandler::About},
    {"/contact", "contact", "contact.html", "Contact - {company}", "Contact", true, PageHandler::Contact},
    {"/privacy", "privacy", "privacy.html", "Privacyverklaring - {company}", "", true, PageHandler::Plain},
};

// The row of the contact page.
const SitePage& contactPage();

// The table's pages as the page records know them, with `config`'s company name in their titles.
pages::SiteOutline siteOutline(const Config& config);

// The pages the sitemap lists, in table order.
std::vector<const SitePage*> sitemapPages();
