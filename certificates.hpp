#pragma once
// The site's certificate and key (TLS_CERT_FILE, TLS_KEY_FILE): loaded at start, and again on a reload or
// when either file changes on disk (a renewal). A pair that fails its checks is refused and the pair in use
// stays; connections keep the certificate they started with. With automatic certificates there is no pair
// at start: the pair the certificate manager saves is adopted while the server runs.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "settings.hpp"
#include "web/server/tls_context.hpp"

// How often the files are looked at for a change: a renewed certificate is in use within this.
inline constexpr std::chrono::seconds kCertificatePollInterval{5};

// The message of a pair that can't be used, led by the variable that names the file at fault
// ("TLS_KEY_FILE: does not match the certificate").
std::string certificateErrorMessage(const web::TlsError& error);

class SiteCertificates {
 public:
  // Loads the pair of `settings` (HTTPS on); the message naming the variable and the cause when it can't be
  // used.
  static std::expected<std::unique_ptr<SiteCertificates>, std::string> load(const TlsSettings& settings);
  // No pair yet: the HTTPS port completes only the handshakes that `handshakes` (the switch of its
  // options) sends elsewhere, and refuses every other one at its ClientHello, until adopt() gives it a
  // pair; the switch stays on every pair after that. The message when OpenSSL can't make the context.
  static std::expected<std::unique_ptr<SiteCertificates>, std::string> awaiting(web::TlsOptions handshakes);
  ~SiteCertificates();
  SiteCertificates(const SiteCertificates&) = delete;
  SiteCertificates& operator=(const SiteCertificates&) = delete;

  // What the HTTPS listener takes its certificate from.
  const std::shared_ptr<web::TlsContextHolder>& holder() const noexcept { return holder_; }

  // Checks the pair in `certificateFile` and `keyFile` as a pair at start is checked; when it passes, new
  // connections use it at once (those in flight keep theirs), and it is the pair that reload() and
  // reloadIfChanged() load from then on. The message naming the file and the cause otherwise, and the
  // pair in use stays. Thread-safe.
  std::expected<void, std::string> adopt(const std::string& certificateFile, const std::string& keyFile);
  // Whether a pair is in use (always, but while awaiting the first one). Thread-safe.
  bool serving() const;

  // Loads the pair again: logs "Certificate reloaded" and new connections use it, or logs "Failed to load
  // certificate: ..." and the old pair stays. True when the new pair is in use; false at once while
  // awaiting the first pair. Thread-safe.
  bool reload();
  // Reloads when either file is another file now, or has another size or time of change, than when it was
  // last loaded (or tried), so that a refused pair isn't tried and logged again until it changes. True when
  // a new pair is in use. Never for an adopted pair: whoever adopted it hands over the next one.
  bool reloadIfChanged();

 private:
  // What tells one version of a file from another without reading it.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::timespec changed{};
    bool operator==(const Stamp& other) const;
  };
  struct Stamps {
    Stamp certificate;
    Stamp key;
    bool operator==(const Stamps&) const = default;
  };
  SiteCertificates(TlsSettings settings, web::TlsOptions options,
                   std::shared_ptr<web::TlsTicketKeys> ticketKeys,
                   std::shared_ptr<web::TlsContextHolder> holder, Stamps stamps);
  static Stamps stampsOf(const TlsSettings& settings);
  bool reloadLocked(Stamps stamps);

  // The files in use (empty while awaiting the first pair), under mutex_.
  TlsSettings settings_;
  // The site's protocols, and the handshakes sent elsewhere.
  const web::TlsOptions options_;
  // One store of ticket keys for every pair loaded, so that sessions resume across a reload.
  const std::shared_ptr<web::TlsTicketKeys> ticketKeys_;
  const std::shared_ptr<web::TlsContextHolder> holder_;
  mutable std::mutex mutex_;
  Stamps loaded_;
  // The files came from adopt(), not from TLS_CERT_FILE and TLS_KEY_FILE, whose names messages then lack.
  bool adopted_ = false;
};
