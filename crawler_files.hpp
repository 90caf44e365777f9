#pragma once
// What search engines ask for besides the pages: robots.txt, which lets them crawl everything and names the
// sitemap, and sitemap.xml, which lists the site's pages at their canonical HTTPS addresses.

#include <span>
#include <string>
#include <string_view>

#include "web/http/handler.hpp"

// The text of robots.txt for the site on `domain`.
std::string robotsTxt(std::string_view domain);
// The text of sitemap.xml listing `paths` (each beginning with "/") of the site on `domain`, in that order.
std::string sitemapXml(std::string_view domain, std::span<const std::string_view> paths);

// Handlers that answer every request with those texts, built once.
web::Handler robotsTxtHandler(std::string_view domain);
web::Handler sitemapXmlHandler(std::string_view domain, std::span<const std::string_view> paths);
