#include "crawler_files.hpp"

#include <utility>

#include "web/files/dir_listing.hpp"  // escapeHtml: its references are XML's too

namespace {

web::Handler fixedAnswer(std::string contentType, std::string body) {
  return web::Handler::Immediate(
      [contentType = std::move(contentType), body = std::move(body)](web::Request&) {
        web::Response r;
        r.headers.set("Content-Type", contentType);
        r.body = body;
        return r;
      });
}

}  // namespace

std::string robotsTxt(std::string_view domain) {
  return "User-agent: *\nAllow: /\n\nSitemap: https://" + std::string(domain) + "/sitemap.xml\n";
}

std::string sitemapXml(std::string_view domain, std::span<const std::string_view> paths) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (std::string_view path : paths)
    xml += "  <url><loc>" + web::escapeHtml("https://" + std::string(domain) + std::string(path)) +
           "</loc></url>\n";
  xml += "</urlset>\n";
  return xml;
}

web::Handler robotsTxtHandler(std::string_view domain) {
  return fixedAnswer("text/plain; charset=utf-8", robotsTxt(domain));
}

web::Handler sitemapXmlHandler(std::string_view domain, std::span<const std::string_view> paths) {
  return fixedAnswer("application/xml; charset=utf-8", sitemapXml(domain, paths));
}
