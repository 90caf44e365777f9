#pragma once
// The service shell: the one Server object built at start, its route table and the health probe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "acme/challenge_board.hpp"
#include "config.hpp"
#include "contact/contact.hpp"
#include "contact/notifier.hpp"
#include "contact/redis_cooldown_store.hpp"
#include "contact/settings.hpp"
#include "contact/submission_table.hpp"
#include "pages/pages.hpp"
#include "response_headers.hpp"
#include "tmpl/template_set.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/server/router.hpp"

// Created once at start and never changed afterwards, so every handler reads it without locks; only the
// template set can be replaced, by a reload, which swaps it whole.
class Server {
 public:
  // `notifier` (not null) takes the contact form's submissions.
  Server(Config config, std::shared_ptr<const tmpl::TemplateSet> templates,
         contact::ContactSettings contactSettings, std::unique_ptr<contact::Notifier> notifier,
         ResponseHeaders headers = makeResponseHeaders(std::nullopt));
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the site's routes on `routes`, each with the response headers of its kind; called once, before
  // the listener opens. With `httpsPort` (HTTPS on), requests that don't come over TLS get a table of their
  // own: /health as over HTTPS, the ACME challenges' folder kept free (404), and a redirect to
  // https://DOMAIN[:httpsPort] for everything else; those answers never carry Strict-Transport-Security.
  // With `challenges` as well (automatic certificates), that folder answers the CA's HTTP-01 challenges
  // from the board, and the plain port serves the site as without HTTPS until redirectPlainHttp().
  void setupRoutes(std::optional<std::uint16_t> httpsPort = std::nullopt,
                   std::shared_ptr<const acme::ChallengeBoard> challenges = nullptr);
  // From now on the plain port redirects to HTTPS, but for /health and the challenges (the first
  // certificate is in use). Thread-safe; does nothing unless setupRoutes had an HTTPS port.
  void redirectPlainHttp() noexcept;
  // The route table that setupRoutes filled.
  const web::Router& routes() const { return routes_; }

  // The health probe: 200 with a fixed JSON body, for any method.
  static web::Response healthHandler(const web::Request& request);

  // Renders every page of the site once with `set` and sample records (template_check.hpp); the first
  // failure, or none. Thread-safe.
  std::optional<tmpl::Error> checkTemplates(const tmpl::TemplateSet& set) const;

  // Parses templates/*.html again; if the new set parses and passes checkTemplates, requests from now on
  // render with it (those under way finish with the old one), else the error is logged as at start
  // ("Failed to parse templates: ...", with the file, line and column of a check's failure) and the old set
  // stays. Nothing else changes: the submission table keeps its entries. Thread-safe. True when the new set
  // is in use.
  bool reloadTemplates();
  // Reloads since the start that took the new set, and those that kept the old one. Thread-safe.
  std::uint64_t reloadsTaken() const noexcept { return reloadsTaken_.load(std::memory_order_relaxed); }
  std::uint64_t reloadsRefused() const noexcept { return reloadsRefused_.load(std::memory_order_relaxed); }
  // Clients in the process's own cooldown table now. Thread-safe.
  std::size_t cooldownEntries() const { return submissions_.size(); }

  // With COOLDOWN_STORE set, asks the store once (RedisCooldownStore::check): its message when it refuses
  // us; one out of reach is logged and the in-process table used.
  std::expected<void, std::string> checkCooldownStore();

  // The orderly stop has begun and its grace time ends at `graceEnds`: sends still running shortly before
  // then are cut off, so that their visitors get the send-error page before the connections close.
  // Thread-safe.
  void stopping(std::chrono::steady_clock::time_point graceEnds);

  const Config config;
  // The page template set in use.
  std::shared_ptr<const tmpl::TemplateSet> templates() const { return pages_.templates(); }

 private:
  ResponseHeaders headers_;
  pages::Pages pages_;
  contact::SubmissionTable submissions_;
  // With COOLDOWN_STORE set, the cooldown shared with other instances, which falls back to submissions_.
  std::unique_ptr<contact::RedisCooldownStore> sharedCooldown_;
  contact::Contact contact_;
  // A send's outcome is recorded through contact_ and submissions_, so the notifier is destroyed first: its
  // destructor ends the sends still running and reports each.
  std::unique_ptr<contact::Notifier> notifier_;
  web::Router routes_;
  std::atomic<std::uint64_t> reloadsTaken_{0};
  std::atomic<std::uint64_t> reloadsRefused_{0};
  // The plain port's table when HTTPS is on.
  web::Router plainRoutes_;
  bool plainTableReady_ = false;  // set before the listener opens, read-only afterwards
};

struct Settings;

// The server for `settings`, with templates/*.html parsed and the chat backend made; when the templates can't
// be parsed, logs "Failed to parse templates: ..." and ends the process with status 1. A set that parses but
// fails checkTemplates is logged the same way, and the start goes on.
std::unique_ptr<Server> NewServer(const Settings& settings);
