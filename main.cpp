// The entry: build the server, register the routes, log the start line, then listen (or take the socket
// systemd passed) and serve until the listener fails (exit status 1) or a SIGTERM/SIGINT asks for an orderly
// stop (exit status 0). SIGHUP parses the templates again.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/logger.hpp"
#include "contact/limits.hpp"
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

// Takes the stop and reload signals one at a time, on a thread of its own: the orderly stop, and the template
// reload, which parses files and must not hold up an event loop.
void handleSignals(sigset_t signals, Server& server, web::HttpServer& listener) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      notifyReloading();
      server.reloadTemplates();
      notifyReady();
      continue;
    }
    base::log("Server stopping");
    notifyStopping();
    listener.stop();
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
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
  // Chat calls still running are cut off kStopAnswerMargin before the grace time ends, so that their
  // visitors get the send-error page; a shorter grace (SHUTDOWN_TIMEOUT=0) would leave them no time for it.
  options.limits.stopGrace = std::max(settings->service.shutdownGrace,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(contact::kStopAnswerMargin));
  // Behind a proxy every visitor shares the proxy's address, so the proxies trusted to name the client are
  // not held to one address's share of connections and body memory.
  options.peerLimits.unlimited = [proxies = settings->contact.trustedProxies](std::string_view address) {
    return proxies.trusts(address);
  };
  options.onStop = [&server](std::chrono::steady_clock::time_point graceEnds) { server->stopping(graceEnds); };
  // A passed socket is served as it is: systemd keeps it open across restarts, so connections that arrive
  // while no server runs wait in its backlog instead of being refused.
  base::log("Server starting on " + (*passed ? listeningAddressText(**passed) : server->config.Port));
  auto listener = *passed ? web::HttpServer::adopt(**passed, server->routes(), options)
                          : web::HttpServer::listen(server->config.Port, server->routes(), options);
  if (!listener) base::fatal(listener.error());
  // Set-up slips that lose messages or break addresses, once the server is known to be up.
  for (const std::string& warning : settings->warnings) base::log(base::LogLevel::Warn, warning);
  notifyReady();

  std::thread(handleSignals, signals, std::ref(*server), std::ref(**listener)).detach();
  if (auto served = (*listener)->serve(); !served) base::fatal(served.error());
  // The grace time for requests in flight is over, and every chat call has been answered or cut off and
  // logged: end now.
  base::log("Server stopped");
  std::_Exit(0);
}
