#include "server.hpp"

#include <string>
#include <utility>

#include "web/file_server.hpp"
#include "web/logger.hpp"

namespace {
constexpr std::string_view kHealthBody = R"({"status":"healthy","service":"tarnwickholt"})";
}  // namespace

Server::Server(Config config_, std::shared_ptr<const tmpl::TemplateSet> templates_)
    : config(std::move(config_)), templates(std::move(templates_)), pages_(config, templates) {}

void Server::setupRoutes() {
  routes_.handle("/static/", web::fileServer("/static/", "static/"));
  routes_.handle("/", web::Handler::Immediate([this](web::Request& r) { return pages_.homeHandler(r); }));
  routes_.handle("/contact", web::Handler::Immediate([](web::Request&) {
                   return web::Response::text(503, "Service Unavailable");
                 }));
  routes_.handle("/over-mij", web::Handler::Immediate([this](web::Request& r) { return pages_.aboutHandler(r); }));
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
  if (!templates) web::fatal("Failed to parse templates: " + templates.error().message);
  return std::make_unique<Server>(std::move(config), std::move(*templates));
}
