#pragma once
// Automatic certificates: gets a certificate for the configured names from an ACME CA, keeps it and its
// state in CERT_DIR, and renews it in time, all on a thread of its own. The shell hears of each certificate
// that is ready (saved in CERT_DIR) through a callback, and serves the CA's challenges from the board.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/ca_messages.hpp"
#include "acme/certificate_share.hpp"
#include "acme/challenge_board.hpp"
#include "acme/order_lock.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace acme {

// With several instances, how often each looks whether the shared certificate changed: a renewal one of
// them got is in use everywhere within a minute.
inline constexpr std::chrono::seconds kShareLookEvery{20};

struct ManagerSettings {
  std::string directoryUrl;          // ACME_DIRECTORY
  std::string email;                 // ACME_EMAIL, "" for none
  std::string caRootsFile;           // ACME_CA_ROOTS, "" for the system's roots alone
  std::vector<std::string> domains;  // TLS_DOMAINS
  std::string certDir;               // CERT_DIR
};

struct CertificatePaths {
  std::string chainFile;  // the certificate, then its chain (PEM)
  std::string keyFile;    // its private key (PEM)
};

struct ManagerOptions {
  // The time renewal is reckoned by; tests move it.
  std::function<SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
  // How often the thread looks at the clock while it waits for the next step.
  std::chrono::milliseconds wakeInterval{60'000};
  // False when the CA can't reach port 80 here: tls-alpn-01 alone is answered. Otherwise http-01 comes
  // first and tls-alpn-01 is tried when it fails.
  bool plainPortOpen = true;
  net::ProxySettings proxies;
  std::string curlLibrary = std::string(net::kCurlLibrary);
  // Who may order when several instances share the work; null for an instance alone.
  std::shared_ptr<OrderLock> lock;
  // Where the certificate is left for the other instances and taken from them; null for an instance alone.
  // A shared certificate newer than this instance's (and for the same names) is saved in CERT_DIR and
  // handed over as one ordered here would be; one this instance got is put there once it is saved.
  std::shared_ptr<CertificateShare> share;
  // How often the share's version is looked at.
  std::chrono::milliseconds shareInterval = kShareLookEvery;
};

class CertificateManager {
 public:
  // Called on the manager's thread with the saved files each time a new certificate is ready, and once at
  // start when a valid one is already in CERT_DIR.
  using CertificateReady = std::function<void(const CertificatePaths&)>;

  CertificateManager(ManagerSettings settings, ChallengeBoard& board, CertificateReady ready,
                     ManagerOptions options = {});
  // Stops, as stop() does.
  ~CertificateManager();
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  // Starts the manager's thread: it reads CERT_DIR (logging each file it can't use by name), hands over a
  // certificate that is there, and orders or renews as due. Once only.
  void start();
  // Ends every wait and call of the thread and joins it: within a second or so, whatever the CA does. An
  // order cut short is resumed at the next start. Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace acme
