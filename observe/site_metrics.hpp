#pragma once
// The whole scrape of the site: requests, connections and refusals of the server, the access log, the
// contact form and its chat, template reloads, the process; and the listener's route table, which answers
// GET /metrics and nothing else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "observe/access_log.hpp"
#include "observe/owner_alerts.hpp"
#include "observe/request_metrics.hpp"
#include "web/server/http_server.hpp"
#include "web/server/router.hpp"

namespace observe {

// What the shell counts itself, read at each scrape.
struct ShellNumbers {
  std::size_t openConnections = 0;
  std::size_t cooldownEntries = 0;
  std::uint64_t reloadsOk = 0;
  std::uint64_t reloadsFailed = 0;
  web::ConnectionStates connectionStates;
};

// The version and commit this binary was built from.
std::string_view buildVersion() noexcept;
std::string_view buildCommit() noexcept;

class SiteMetrics {
 public:
  // Every source outlives this; `accessLog` may be null (no access log).
  SiteMetrics(const RequestMetrics& requests, const AccessLog* accessLog, const OwnerAlerts& alerts,
              std::chrono::system_clock::time_point started, std::function<ShellNumbers()> shell)
      : requests_(requests),
        accessLog_(accessLog),
        alerts_(alerts),
        started_(started),
        shell_(std::move(shell)) {}

  // The scrape in the Prometheus text format. Thread-safe.
  std::string scrape() const;

 private:
  const RequestMetrics& requests_;
  const AccessLog* accessLog_;
  const OwnerAlerts& alerts_;
  std::chrono::system_clock::time_point started_;
  std::function<ShellNumbers()> shell_;
};

// A route table with one route, "/metrics", answering GET with `metrics.scrape()` and every other method with
// 405; every other path gets 404. `metrics` must outlive it.
web::Router metricsRoutes(const SiteMetrics& metrics);

}  // namespace observe
