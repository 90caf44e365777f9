// The entry: build the server, register the routes, log the start line, then listen (or take the sockets
// systemd passed) on PORT, and on HTTPS_PORT when HTTPS is on, and serve until the listener fails (exit
// status 1) or a SIGTERM/SIGINT asks for an orderly stop (exit status 0). SIGHUP parses the templates and
// loads the certificate again; a certificate changed on disk is loaded again as well; SIGUSR1 reopens the
// access log.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acme/cert_dir.hpp"
#include "acme/certificate_manager.hpp"
#include "acme/redis_certificate_share.hpp"
#include "acme/redis_order_lock.hpp"
#include "acme/shared_challenge_board.hpp"
#include "acme/shared_store.hpp"
#include "automatic_certificates.hpp"
#include "base/logger.hpp"
#include "certificates.hpp"
#include "contact/limits.hpp"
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

// ":" and `port`, as a listening address.
std::string portAddress(std::uint16_t port) {
  std::string address(1, ':');
  address.append(std::to_string(port));
  return address;
}

// Adds the listener on the socket systemd `passed`, or else on `address`, and names its address after
// `line`.
void addListener(std::vector<web::ListenerSetup>& listeners, std::string& line, std::optional<int> passed,
                 const std::string& address, std::shared_ptr<web::TlsContextHolder> tls) {
  web::ListenerSetup setup;
  if (passed) {
    setup.fd = *passed;
    line.append(listeningAddressText(*passed));
  } else {
    setup.address = address;
    line.append(address);
  }
  setup.tls = std::move(tls);
  listeners.push_back(std::move(setup));
}

// The next stop or reload signal; 0 when none came within the certificates' poll interval (with HTTPS on;
// without it the wait has no end).
int nextSignal(const sigset_t& signals, bool polling) {
  if (!polling) {
    int signal = 0;
    return sigwait(&signals, &signal) == 0 ? signal : 0;
  }
  const std::timespec interval{std::chrono::seconds(kCertificatePollInterval).count(), 0};
  int signal = sigtimedwait(&signals, nullptr, &interval);
  return signal > 0 ? signal : 0;
}

// What the signal thread acts on; the optional parts are null when not in use.
struct SignalTargets {
  Server& server;
  web::HttpServer& listener;
  SiteCertificates* certificates = nullptr;
  web::HttpServer* metricsListener = nullptr;
  observe::AccessLog* accessLog = nullptr;
};

// Takes the stop, reload and log signals one at a time, on a thread of its own: the orderly stop, the reload
// of the templates and the certificate, which read files and must not hold up an event loop, and the access
// log's reopening. Between signals it looks whether the certificate's files changed (a renewal).
void handleSignals(sigset_t signals, SignalTargets targets) {
  for (;;) {
    int signal = nextSignal(signals, targets.certificates != nullptr);
    if (signal == 0) {
      if (targets.certificates) targets.certificates->reloadIfChanged();
      continue;
    }
    if (signal == SIGHUP) {
      notifyReloading();
      targets.server.reloadTemplates();
      if (targets.certificates) targets.certificates->reload();
      notifyReady();
      continue;
    }
    if (signal == SIGUSR1) {
      if (targets.accessLog != nullptr) targets.accessLog->reopen();
      continue;
    }
    base::log("Server stopping");
    notifyStopping();
    if (targets.metricsListener != nullptr) targets.metricsListener->stop();
    targets.listener.stop();
    return;
  }
}

// Puts the certificate and key the manager saved in `certDir` in use, when both are there.
void adoptSavedCertificate(AutomaticCertificates& automatic, const std::string& certDir) {
  acme::CertDir dir(certDir);
  std::string chain = dir.pathOf(acme::kCertificateFile);
  std::string key = dir.pathOf(acme::kCertificateKeyFile);
  std::error_code error;
  if (std::filesystem::exists(chain, error) && std::filesystem::exists(key, error))
    (void)automatic.adopt(chain, key);  // one that can't be used is logged, and the manager orders anew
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
  // HTTPS from the files of TLS_CERT_FILE and TLS_KEY_FILE, or from the certificates the ACME manager gets
  // (none at the first start), or not at all.
  std::unique_ptr<SiteCertificates> fileCertificates;
  std::unique_ptr<AutomaticCertificates> automatic;
  std::shared_ptr<acme::SharedStore> acmeStore;
  if (settings->tls.enabled()) {
    auto loaded = SiteCertificates::load(settings->tls);
    if (!loaded) base::fatal(loaded.error());
    fileCertificates = std::move(*loaded);
  } else if (settings->acme.enabled()) {
    // With COOLDOWN_STORE, the instances share the lock, the challenges' answers and the certificate there.
    std::shared_ptr<acme::ChallengeBoard> board;
    if (settings->contact.cooldownStore) {
      acmeStore = std::make_shared<acme::SharedStore>(*settings->contact.cooldownStore,
                                                      settings->acme.domains.front());
      board = std::make_shared<acme::SharedChallengeBoard>(acmeStore);
    }
    auto waiting = AutomaticCertificates::start(std::move(board));
    if (!waiting) base::fatal(waiting.error());
    automatic = std::move(*waiting);
  }
  SiteCertificates* certificates = automatic ? &automatic->certificates() : fileCertificates.get();
  auto server = NewServer(*settings);
  server->setupRoutes(certificates ? std::optional<std::uint16_t>(settings->tls.port) : std::nullopt,
                      automatic ? automatic->board() : nullptr);
  if (automatic) automatic->onFirstCertificate([&server] { server->redirectPlainHttp(); });
  auto passed = socketsFromSystemd();
  if (!passed) base::fatal(passed.error());
  if (passed->https && !certificates)
    base::fatal(
        "systemd socket activation: a socket named https was passed, but TLS_CERT_FILE and "
        "TLS_KEY_FILE are not set (nor ACME_DIRECTORY)");

  web::ServerOptions options;
  options.stopOnSignals = false;
  // Chat calls still running are cut off kStopAnswerMargin before the grace time ends, so that their
  // visitors get the send-error page; a shorter grace (SHUTDOWN_TIMEOUT=0) would leave them no time for it.
  options.limits.stopGrace =
      std::max(settings->service.shutdownGrace,
               std::chrono::duration_cast<std::chrono::milliseconds>(contact::kStopAnswerMargin));
  // Behind a proxy every visitor shares the proxy's address, so the proxies trusted to name the client are
  // not held to one address's share of connections and body memory.
  options.peerLimits.unlimited = [proxies = settings->contact.trustedProxies](std::string_view address) {
    return proxies.trusts(address);
  };
  options.onStop = [&server](std::chrono::steady_clock::time_point graceEnds) {
    server->stopping(graceEnds);
  };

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
  std::vector<web::ListenerSetup> listeners;
  std::string startLine = "Server starting on ";
  addListener(listeners, startLine, passed->http, server->config.Port, nullptr);
  if (certificates) {
    startLine += ", HTTPS on ";
    addListener(listeners, startLine, passed->https, portAddress(settings->tls.port), certificates->holder());
  }
  // A certificate the manager saved before is in use from the first connection on; the manager checks it
  // again on its own thread and renews it when due.
  if (automatic) adoptSavedCertificate(*automatic, settings->acme.certDir);
  base::log(startLine);
  auto listener = web::HttpServer::listen(std::move(listeners), server->routes(), options);
  if (!listener) base::fatal(listener.error());
  if (automatic && !certificates->serving())
    base::log(
        "HTTPS: no certificate yet: the site is served over plain HTTP, and the HTTPS port completes "
        "only the CA's acme-tls/1 handshakes until the first certificate is in use");
  // Started once the ports listen, so that the CA finds its challenges answered. It publishes them on the
  // board and hands each certificate it saves over from its own thread.
  std::unique_ptr<acme::CertificateManager> certificateManager;
  if (automatic) {
    acme::ManagerOptions managerOptions;
    managerOptions.proxies = settings->telegram.proxies;
    if (acmeStore) {
      managerOptions.lock = std::make_shared<acme::RedisOrderLock>(acmeStore);
      managerOptions.share = std::make_shared<acme::RedisCertificateShare>(acmeStore);
    }
    certificateManager = std::make_unique<acme::CertificateManager>(
        acme::ManagerSettings{settings->acme.directoryUrl, settings->acme.email, settings->acme.caRootsFile,
                              settings->acme.domains, settings->acme.certDir},
        *automatic->board(),
        [adopting = automatic.get()](const acme::CertificatePaths& paths) {
          (void)adopting->adopt(paths.chainFile,
                                paths.keyFile);  // a refusal is logged, and the old one stays
        },
        std::move(managerOptions));
    certificateManager->start();
  }

  // The metrics on a listener of their own, with one thread and a route table that has nothing but them.
  web::HttpServer* site = listener->get();
  observe::SiteMetrics metrics(requestMetrics, accessLog.get(), alerts, started, [&server, site] {
    return observe::ShellNumbers{site->openConnections(), server->cooldownEntries(), server->reloadsTaken(),
                                 server->reloadsRefused(), site->connectionStates()};
  });
  web::Router metricsRoutes = observe::metricsRoutes(metrics);
  std::unique_ptr<web::HttpServer> metricsListener;
  std::thread metricsThread;  // joined before what a scrape reads goes away
  if (metricsOn) {
    web::ServerOptions metricsOptions;
    metricsOptions.threads = 1;
    metricsOptions.pinThreads = false;
    metricsOptions.stopOnSignals = false;
    auto opened = web::HttpServer::listen(settings->service.metricsAddress, metricsRoutes, metricsOptions);
    if (!opened) base::fatal("METRICS_ADDRESS: " + opened.error());
    metricsListener = std::move(*opened);
    metricsThread = std::thread([m = metricsListener.get()] {
      if (auto served = m->serve(); !served) base::log(base::LogLevel::Error, "metrics: " + served.error());
    });
    base::log("Metrics on " + settings->service.metricsAddress);
  }

  // Set-up slips that lose messages or break addresses, once the server is known to be up.
  for (const std::string& warning : settings->warnings) base::log(base::LogLevel::Warn, warning);
  notifyReady();

  std::thread(handleSignals, signals,
              SignalTargets{*server, **listener, certificates, metricsListener.get(), accessLog.get()})
      .detach();
  if (auto served = (*listener)->serve(); !served) base::fatal(served.error());
  // The grace time for requests in flight is over, and every chat call has been answered or cut off and
  // logged: the access log's last lines go out, then the process ends.
  if (metricsThread.joinable()) {
    metricsListener->stop();
    metricsThread.join();
  }
  if (certificateManager) certificateManager->stop();
  accessLog.reset();
  base::log("Server stopped");
  std::_Exit(0);
}
