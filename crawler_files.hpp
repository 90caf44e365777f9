#pragma once
// What search engines ask for besides the pages: robots.txt, which lets them crawl everything and names the
// sitemap, and sitemap.xml, which lists the site's pages at their canonical HTTPS addresses, each with the
// date its templates last changed.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "site_pages.hpp"
#include "web/http/handler.hpp"

// One page of the sitemap.
struct SitemapEntry {
  std::string Path;          // beginning with "/"
  std::string LastModified;  // YYYY-MM-DD (UTC); empty: not known, left out
};

// The text of robots.txt for the site on `domain`.
std::string robotsTxt(std::string_view domain);
// The text of sitemap.xml listing `entries` of the site on `domain`, in that order.
std::string sitemapXml(std::string_view domain, std::span<const SitemapEntry> entries);

// The sitemap's entries for `pages`, each dated by the newest modification time among the files of
// `templatesDir` it is rendered from: its own template and every .html file there that is no page's
// template of the site's table (the shared fragments: head, header, footer). A file that can't be read
// doesn't count; with none, the date is left out.
std::vector<SitemapEntry> datedSitemapEntries(const std::string& templatesDir,
                                              std::span<const SitePage* const> pages);

// Handlers that answer every request with those texts. robots.txt is built once; the sitemap is dated
// afresh at each request, so templates changed and reloaded show their new date.
web::Handler robotsTxtHandler(std::string_view domain);
web::Handler sitemapXmlHandler(std::string_view domain, std::string templatesDir,
                               std::vector<const SitePage*> pages);
