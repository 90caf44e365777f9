#include "server.hpp"

#include <string>
#include <utility>

#include "base/logger.hpp"
#include "contact/telegram.hpp"
#include "crawler_files.hpp"
#include "settings.hpp"
#include "web/files/file_server.hpp"
#include "web/handlers/compression.hpp"

namespace {
// The page templates, relative to the working directory.
constexpr const char* kTemplatePattern = "templates/*.html";
constexpr std::string_view kHealthBody = R"({"status":"healthy","service":"tarnwickholt"})";
}  // namespace

Server::Server(Config config_, std::shared_ptr<const tmpl::TemplateSet> templates,
               contact::ContactSettings contactSettings, std::unique_ptr<contact::Notifier> notifier,
               ResponseHeaders headers)
    : config(std::move(config_)),
      headers_(std::move(headers)),
      pages_(config, std::move(templates)),
      sharedCooldown_(contactSettings.cooldownStore
                          ? std::make_unique<contact::RedisCooldownStore>(*contactSettings.cooldownStore, submissions_)
                          : nullptr),
      // notifier_ comes after contact_, so contact_ takes the notifier from the argument.
      contact_(config, pages_, contactSettings,
               sharedCooldown_ ? static_cast<contact::CooldownStore&>(*sharedCooldown_) : submissions_, *notifier),
      notifier_(std::move(notifier)) {}

void Server::stopping(std::chrono::steady_clock::time_point graceEnds) {
  notifier_->stopBy(graceEnds - contact::kStopAnswerMargin);
}

void Server::setupRoutes() {
  routes_.handle("/static/", asResource(web::fileServer("/static/", "static/"), headers_));
  // Pages go out with gzip to clients that take it; outermost, so it sees the page's caching fields.
  routes_.handle("/", web::withCompression(asPage(
                          web::Handler::Immediate([this](web::Request& r) { return pages_.homeHandler(r); }),
                          headers_)));
  routes_.handle("/contact", web::withCompression(asPage(contact_.handler(), headers_)));
  routes_.handle("/over-mij", web::withCompression(asPage(
                                  web::Handler::Immediate([this](web::Request& r) { return pages_.aboutHandler(r); }),
                                  headers_)));
  routes_.handle("/health", asResource(web::Handler::Immediate(healthHandler), headers_));
  routes_.handle("/robots.txt", web::withCompression(asResource(robotsTxtHandler(config.Domain), headers_)));
  routes_.handle("/sitemap.xml", web::withCompression(asResource(sitemapXmlHandler(config.Domain), headers_)));
}

web::Response Server::healthHandler(const web::Request&) {
  web::Response r;
  r.headers.set("Content-Type", "application/json");
  r.body = kHealthBody;
  return r;
}

bool Server::reloadTemplates() {
  auto parsed = tmpl::parseGlob(kTemplatePattern);
  if (!parsed) {
    base::log("Failed to parse templates: " + parsed.error().message);
    return false;
  }
  pages_.replaceTemplates(std::move(*parsed));
  base::log("Templates reloaded");
  return true;
}

std::unique_ptr<Server> NewServer(const Settings& settings) {
  auto templates = tmpl::parseGlob(kTemplatePattern);
  if (!templates) base::fatal("Failed to parse templates: " + templates.error().message);
  // The chat backend, chosen here and nowhere else.
  auto notifier = std::make_unique<contact::TelegramNotifier>(settings.telegram);
  return std::make_unique<Server>(settings.site, std::move(*templates), settings.contact, std::move(notifier),
                                  makeResponseHeaders(settings.service.hstsMaxAge));
}
