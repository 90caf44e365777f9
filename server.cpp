#include "server.hpp"

#include <string>
#include <utility>

#include "web/files/file_server.hpp"
#include "base/logger.hpp"

namespace {
constexpr std::string_view kHealthBody = R"({"status":"healthy","service":"tarnwickholt"})";
// Chat calls that may be in flight at once; each waits for the chat service for at most its time limit.
constexpr std::size_t kNotifierThreads = 4;
}  // namespace

Server::Server(Config config_, std::shared_ptr<const tmpl::TemplateSet> templates_,
               contact::ContactSettings contactSettings)
    : config(std::move(config_)),
      templates(std::move(templates_)),
      pages_(config, templates),
      contact_(config, pages_, std::move(contactSettings), submissions_, notifierPool_),
      notifierPool_(kNotifierThreads) {}

void Server::setupRoutes() {
  routes_.handle("/static/", web::fileServer("/static/", "static/"));
  routes_.handle("/", web::Handler::Immediate([this](web::Request& r) { return pages_.homeHandler(r); }));
  routes_.handle("/contact", contact_.handler());
  routes_.handle("/over-mij",
                 web::Handler::Immediate([this](web::Request& r) { return pages_.aboutHandler(r); }));
  routes_.handle("/health", web::Handler::Immediate(healthHandler));
}

web::Response Server::healthHandler(const web::Request&) {
  web::Response r;
  r.headers.set("Content-Type", "application/json");
  r.body = kHealthBody;
  return r;
}

std::unique_ptr<Server> NewServer() {
  Config config = loadConfig();
  auto templates = tmpl::parseGlob("templates/*.html");
  if (!templates) base::fatal("Failed to parse templates: " + templates.error().message);
  auto contactSettings = contact::loadContactSettings();
  if (!contactSettings) base::fatal(contactSettings.error());
  return std::make_unique<Server>(std::move(config), std::move(*templates), std::move(*contactSettings));
}
