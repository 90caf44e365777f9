// The entry: build the server, register the routes, log the start line, then listen (or take the socket
// systemd passed) and serve until the listener fails (exit status 1) or a SIGTERM/SIGINT asks for an orderly
// stop (exit status 0). SIGHUP parses the templates again; SIGUSR1 reopens the access log.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "observe/access_log.hpp"
#include "observe/observers.hpp"
#include "observe/owner_alerts.hpp"
#include "observe/request_metrics.hpp"
#include "observe/site_metrics.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "systemd.hpp"
#include "web/server/http_server.hpp"

namespace {

// The port of a passed socket, for the start line, in the form the listening address has (":8080").
std::string listeningAddressText(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return ":?";
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
  std::string text = ":";
  text += std::to_string(ntohs(local.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port));
  return text;
}

// What the signal thread acts on; the optional parts are null when not in use.
struct SignalTargets {
  Server& server;
  web::HttpServer& listener;
  web::HttpServer* metricsListener = nullptr;
  observe::AccessLog* accessLog = nullptr;
};

// Takes the stop, reload and log signals one at a time, on a thread of its own: the orderly stop, the
// template reload, which parses files and must not hold up an event loop, and the access log's reopening.
void handleSignals(sigset_t signals, SignalTargets targets) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      notifyReloading();
      targets.server.reloadTemplates();
      notifyReady();
      continue;
    }
    if (signal == SIGUSR1) {
      if (targets.accessLog != nullptr) targets.accessLog->reopen();
      continue;
    }
    notifyStopping();
    if (targets.metricsListener != nullptr) targets.metricsListener->stop();
    targets.listener.stop();
    return;
  }
}

}  // namespace

int main() {
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The stop and reload signals go to the signal thread alone: blocked here, before any thread starts, so
  // that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto started = std::chrono::system_clock::now();
  auto settings = readSettings();
  if (!settings) base::fatal(settings.error());
  // The log level first, so that it holds for every line of the start.
  base::setLogLevel(settings->service.logLevel);
  auto server = NewServer(*settings);
  server->setupRoutes();
  auto passed = socketFromSystemd();
  if (!passed) base::fatal(passed.error());

  web::ServerOptions options;
  options.stopOnSignals = false;
  options.limits.stopGrace = settings->service.shutdownGrace;
  // Behind a proxy every visitor shares the proxy's address, so the proxies trusted to name the client are
  // not held to one address's share of connections and body memory.
  options.peerLimits.unlimited = [proxies = settings->contact.trustedProxies](std::string_view address) {
    return proxies.trusts(address);
  };
  options.onStop = [&server](std::chrono::steady_clock::time_point graceEnds) { server->stopping(graceEnds); };

  // What the server shows of its work: the access log and the metrics each see every answer, when on.
  std::unique_ptr<observe::AccessLog> accessLog;
  if (!settings->service.accessLog.empty()) {
    auto opened = observe::AccessLog::open({settings->service.accessLog, settings->service.anonymizeAccessLog,
                                            settings->contact.trustedProxies});
    if (!opened) base::fatal(opened.error());
    accessLog = std::move(*opened);
  }
  const bool metricsOn = !settings->service.metricsAddress.empty();
  observe::RequestMetrics requestMetrics(server->routes().patterns());
  std::vector<web::RequestObserver*> observers;
  if (accessLog) observers.push_back(accessLog.get());
  if (metricsOn) observers.push_back(&requestMetrics);
  if (!observers.empty()) options.observer = std::make_shared<observe::Observers>(std::move(observers));
  observe::OwnerAlerts alerts(contact::contactCounts(), started);
  observe::OwnerAlertThread alertThread(alerts);
  // A passed socket is served as it is: systemd keeps it open across restarts, so connections that arrive
  // while no server runs wait in its backlog instead of being refused.
  base::log("Server starting on " + (*passed ? listeningAddressText(**passed) : server->config.Port));
  auto listener = *passed ? web::HttpServer::adopt(**passed, server->routes(), options)
                          : web::HttpServer::listen(server->config.Port, server->routes(), options);
  if (!listener) base::fatal(listener.error());

  // The metrics on a listener of their own, with one thread and a route table that has nothing but them.
  web::HttpServer* site = listener->get();
  observe::SiteMetrics metrics(requestMetrics, accessLog.get(), alerts, started, [&server, site] {
    return observe::ShellNumbers{site->openConnections(), server->cooldownEntries(), server->reloadsTaken(),
                                 server->reloadsRefused()};
  });
  web::Router metricsRoutes = observe::metricsRoutes(metrics);
  std::unique_ptr<web::HttpServer> metricsListener;
  if (metricsOn) {
    web::ServerOptions metricsOptions;
    metricsOptions.threads = 1;
    metricsOptions.pinThreads = false;
    metricsOptions.stopOnSignals = false;
    auto opened = web::HttpServer::listen(settings->service.metricsAddress, metricsRoutes, metricsOptions);
    if (!opened) base::fatal("METRICS_ADDRESS: " + opened.error());
    metricsListener = std::move(*opened);
    std::thread([m = metricsListener.get()] {
      if (auto served = m->serve(); !served) base::log(base::LogLevel::Error, "metrics: " + served.error());
    }).detach();
    base::log("Metrics on " + settings->service.metricsAddress);
  }
  notifyReady();

  std::thread(handleSignals, signals, SignalTargets{*server, **listener, metricsListener.get(), accessLog.get()})
      .detach();
  if (auto served = (*listener)->serve(); !served) base::fatal(served.error());
  // The grace time for requests in flight is over, and every chat call has been answered or cut off and
  // logged: the access log's last lines go out, then the process ends.
  accessLog.reset();
  std::_Exit(0);
}
