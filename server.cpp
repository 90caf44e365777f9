#include "server.hpp"

#include <string>
#include <utility>

#include "base/logger.hpp"
#include "contact/telegram.hpp"
#include "crawler_files.hpp"
#include "http_challenge.hpp"
#include "https_redirect.hpp"
#include "settings.hpp"
#include "site_pages.hpp"
#include "template_check.hpp"
#include "web/files/file_server.hpp"
#include "web/handlers/compression.hpp"

namespace {
// The page templates, relative to the working directory.
constexpr const char* kTemplatePattern = "templates/*.html";
constexpr const char* kTemplatesDir = "templates";  // the folder of that pattern, for the sitemap's dates
constexpr std::string_view kHealthBody = R"({"status":"healthy","service":"tarnwickholt"})";

// The handler of the table's page `row`; `pages` and `contact` must outlive it.
web::Handler pageHandler(const SitePage& row, const pages::Pages& pages, const contact::Contact& contact) {
  const pages::PageEntry& page = *pages.site().find(row.Key);
  switch (row.Handler) {
    case PageHandler::Plain:
      return web::Handler::Immediate([&pages, &page](web::Request&) { return pages.plainPage(page); });
    case PageHandler::About:
      return web::Handler::Immediate([&pages, &page](web::Request&) { return pages.aboutPage(page); });
    case PageHandler::Contact:
      return contact.handler();
  }
  std::unreachable();
}

}  // namespace

Server::Server(Config config_, std::shared_ptr<const tmpl::TemplateSet> templates,
               contact::ContactSettings contactSettings, std::unique_ptr<contact::Notifier> notifier,
               ResponseHeaders headers)
    : config(std::move(config_)),
      headers_(std::move(headers)),
      pages_(config, std::move(templates), {}, siteOutline(config)),
      sharedCooldown_(contactSettings.cooldownStore ? std::make_unique<contact::RedisCooldownStore>(
                                                          *contactSettings.cooldownStore, submissions_)
                                                    : nullptr),
      // notifier_ comes after contact_, so contact_ takes the notifier from the argument.
      contact_(pages_, *pages_.site().find(contactPage().Key), contactSettings,
               sharedCooldown_ ? static_cast<contact::CooldownStore&>(*sharedCooldown_) : submissions_,
               *notifier),
      notifier_(std::move(notifier)) {}

std::expected<void, std::string> Server::checkCooldownStore() {
  if (!sharedCooldown_) return {};
  return sharedCooldown_->check();
}

void Server::stopping(std::chrono::steady_clock::time_point graceEnds) {
  notifier_->stopBy(graceEnds - contact::kStopAnswerMargin);
}

void Server::setupRoutes(std::optional<std::uint16_t> httpsPort,
                         std::shared_ptr<const acme::ChallengeBoard> challenges) {
  routes_.handle("/static/", asResource(web::fileServer("/static/", "static/"), headers_));
  for (const SitePage& row : kSitePages) {
    // Pages go out with gzip to clients that take it; outermost, so it sees the page's caching fields.
    routes_.handle(std::string(row.Path),
                   web::withCompression(asPage(pageHandler(row, pages_, contact_), headers_)));
  }
  routes_.handle("/health", asResource(web::Handler::Immediate(healthHandler), headers_));
  routes_.handle("/robots.txt", web::withCompression(asResource(robotsTxtHandler(config.Domain), headers_)));
  routes_.handle("/sitemap.xml",
                 web::withCompression(
                     asResource(sitemapXmlHandler(config.Domain, kTemplatesDir, sitemapPages()), headers_)));
  if (!httpsPort) return;
  plainTableReady_ = true;

  // Plain answers keep the other security headers but never ask to keep to HTTPS: a browser heeds that
  // only over HTTPS, and the plain port must stay usable for the health probe and the challenges.
  const ResponseHeaders plainHeaders = makeResponseHeaders(std::nullopt);
  plainRoutes_.handle("/", asResource(httpsRedirect(httpsOrigin(config.Domain, *httpsPort)), plainHeaders));
  plainRoutes_.handle("/health", asResource(web::Handler::Immediate(healthHandler), plainHeaders));
  if (!challenges) {
    plainRoutes_.handle(
        kAcmeChallengePath,
        asResource(web::Handler::Immediate([](web::Request&) { return web::Response::plainError(404); }),
                   plainHeaders));
    routes_.routePlainHttpBy(&plainRoutes_);
    return;
  }
  // Until the first certificate comes, plain requests go by the site's own table, so it answers the
  // challenges too (and only over plain HTTP).
  plainRoutes_.handle(kAcmeChallengePath, asResource(httpChallengeHandler(challenges), plainHeaders));
  routes_.handle(kAcmeChallengePath, asResource(httpChallengeHandler(std::move(challenges)), plainHeaders));
}

void Server::redirectPlainHttp() noexcept {
  // Without an HTTPS port there is no plain table to send requests to.
  if (plainTableReady_) routes_.routePlainHttpBy(&plainRoutes_);
}

web::Response Server::healthHandler(const web::Request&) {
  web::Response r;
  r.headers.set("Content-Type", "application/json");
  r.body = kHealthBody;
  return r;
}

std::optional<tmpl::Error> Server::checkTemplates(const tmpl::TemplateSet& set) const {
  return ::checkTemplates(set, pages_);
}

bool Server::reloadTemplates() {
  auto parsed = tmpl::parseGlob(kTemplatePattern);
  if (!parsed) {
    base::log(base::LogLevel::Error, "Failed to parse templates: " + parsed.error().message);
    reloadsRefused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (auto error = checkTemplates(**parsed)) {
    base::log("Failed to parse templates: " + locatedMessage(*error));
    reloadsRefused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pages_.replaceTemplates(std::move(*parsed));
  base::log("Templates reloaded");
  reloadsTaken_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::unique_ptr<Server> NewServer(const Settings& settings) {
  auto templates = tmpl::parseGlob(kTemplatePattern);
  if (!templates) base::fatal("Failed to parse templates: " + templates.error().message);
  // The chat backend, chosen here and nowhere else.
  auto notifier = std::make_unique<contact::TelegramNotifier>(settings.telegram);
  auto server = std::make_unique<Server>(
      settings.site, std::move(*templates), settings.contact, std::move(notifier),
      makeResponseHeaders(settings.service.hstsMaxAge, settings.tls.enabled() || settings.acme.enabled()));
  // A store that refuses us (a wrong password, a database it doesn't have) would never be used: the start
  // stops. One that can't be reached now may come later; the in-process table serves meanwhile.
  if (auto checked = server->checkCooldownStore(); !checked)
    base::fatal("COOLDOWN_STORE: " + checked.error());
  // A set that parses serves even when a page of it can't render: the other pages and the rest still answer,
  // and the failing page gets the plain 500.
  if (auto error = server->checkTemplates(*server->templates()))
    base::log("Failed to parse templates: " + locatedMessage(*error));
  return server;
}
