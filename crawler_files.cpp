/*
 * Builds the texts of robots.txt and sitemap.xml and wraps each in a handler. The robots.txt text
 * is made when its handler is created and copied into each answer. The sitemap takes the longer
 * path at every request: file times are read from the template directory, reduced to one date per
 * page, then written as XML. Nothing is cached between requests, and unreadable files cost a date,
 * not the answer.
 */
#include "crawler_files.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "web/files/dir_listing.hpp"  // escapeHtml: its references are XML's too

namespace {

using FileTime = std::filesystem::file_time_type;

web::Handler fixedAnswer(std::string contentType, std::string body) {
  return web::Handler::Immediate(
      [contentType = std::move(contentType), body = std::move(body)](web::Request&) {
        web::Response r;
        r.headers.set("Content-Type", contentType);
        r.body = body;
        return r;
      });
}

bool isPageTemplate(std::string_view name) {
  return std::ranges::any_of(kSitePages, [name](const SitePage& page) { return page.Template == name; });
}

std::optional<FileTime> modified(const std::filesystem::path& file) {
  std::error_code error;
  FileTime time = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  return time;
}

// An empty time means unknown and loses to a known one; the result is empty only when both are.
std::optional<FileTime> newer(std::optional<FileTime> a, std::optional<FileTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::string utcDate(FileTime time) {
  // Rounds down, not towards zero, so a time one hour before 1970 falls on 1969-12-31 rather than
  // 1970-01-01.
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::file_clock::to_sys(time));
  const std::chrono::year_month_day date(days);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace

std::string robotsTxt(std::string_view domain) {
  return "User-agent: *\nAllow: /\n\nSitemap: https://" + std::string(domain) + "/sitemap.xml\n";
}

std::string sitemapXml(std::string_view domain, std::span<const SitemapEntry> entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const SitemapEntry& entry : entries) {
    // The address is escaped as a whole, since a bare "&" in a path would make the XML malformed.
    xml += "  <url><loc>" + web::escapeHtml("https://" + std::string(domain) + entry.Path) + "</loc>";
    if (!entry.LastModified.empty()) xml += "<lastmod>" + entry.LastModified + "</lastmod>";
    xml += "</url>\n";
  }
  xml += "</urlset>\n";
  return xml;
}

std::vector<SitemapEntry> datedSitemapEntries(const std::string& templatesDir,
                                              std::span<const SitePage* const> pages) {
  const std::filesystem::path dir(templatesDir);
  std::optional<FileTime> fragments;
  std::error_code error;
  // The error_code overloads end the loop on failure instead of throwing; fragments already seen
  // still count.
  for (auto it = std::filesystem::directory_iterator(dir, error); !error && it != std::filesystem::end(it);
       it.increment(error)) {
    const std::filesystem::path& file = it->path();
    if (file.extension() == ".html" && !isPageTemplate(file.filename().string()))
      fragments = newer(fragments, modified(file));
  }
  std::vector<SitemapEntry> entries;
  for (const SitePage* page : pages) {
    // With fragments last changed on 9 March and the page's own template on 5 March, the page is
    // dated 9 March.
    const std::optional<FileTime> time = newer(fragments, modified(dir / page->Template));
    entries.push_back({std::string(page->Path), time ? utcDate(*time) : ""});
  }
  return entries;
}

web::Handler robotsTxtHandler(std::string_view domain) {
  return fixedAnswer("text/plain; charset=utf-8", robotsTxt(domain));
}

// The handler keeps the page pointers and follows them at each request, so the pages must outlive
// it.
web::Handler sitemapXmlHandler(std::string_view domain, std::string templatesDir,
                               std::vector<const SitePage*> pages) {
  return web::Handler::Immediate([domain = std::string(domain), templatesDir = std::move(templatesDir),
                                  pages = std::move(pages)](web::Request&) {
    web::Response r;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.body = sitemapXml(domain, datedSitemapEntries(templatesDir, pages));
    return r;
  });
}
