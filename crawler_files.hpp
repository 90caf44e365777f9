#pragma once
// What search engines ask for besides the pages: robots.txt, which lets them crawl everything and names the
// sitemap, and sitemap.xml, which lists the site's pages at their canonical HTTPS addresses.

#include <string>
#include <string_view>

#include "web/http/handler.hpp"

// The paths of the site's pages, as the sitemap lists them.
inline constexpr std::string_view kSitePagePaths[] = {"/", "/over-mij", "/contact"};

// The text of robots.txt for the site on `domain`.
std::string robotsTxt(std::string_view domain);
// The text of sitemap.xml for the site on `domain`.
std::string sitemapXml(std::string_view domain);

// Handlers that answer every request with those texts, built once.
web::Handler robotsTxtHandler(std::string_view domain);
web::Handler sitemapXmlHandler(std::string_view domain);
