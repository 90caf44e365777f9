/*
 * Turns a server name into a TLS context that proves control of that name, asking the challenge
 * board first and then a small list of contexts already made. The mutex guards only that list, so
 * it is taken twice: to look, and to store after the certificate is made. `switchTo` ties this
 * lookup to a site's TLS options.
 */
#include "tls_alpn_responder.hpp"

#include <algorithm>
#include <utility>

#include "acme/local_challenge_board.hpp"
#include "acme/tls_alpn_certificate.hpp"
#include "base/logger.hpp"

TlsAlpnResponder::TlsAlpnResponder(std::shared_ptr<const acme::ChallengeBoard> board)
    : board_(std::move(board)), ticketKeys_(std::make_shared<web::TlsTicketKeys>()) {}

std::shared_ptr<const web::TlsContext> TlsAlpnResponder::contextFor(std::string_view serverName) {
  auto name = acme::normalizedDomain(serverName);
  if (!name) return nullptr;
  // Asked on each call, before the kept contexts, so one whose answer has left the board is no
  // longer served.
  std::optional<std::string> keyAuthorization = board_->tlsAlpnAnswer(*name);
  if (!keyAuthorization) return nullptr;
  {
    std::lock_guard lock(mutex_);
    // Both fields must match: a new key authorization for the same name needs a new certificate.
    auto kept = std::find_if(made_.begin(), made_.end(), [&](const Made& m) {
      return m.name == *name && m.keyAuthorization == *keyAuthorization;
    });
    if (kept != made_.end()) return kept->context;
  }
  // Made outside the lock: other workers' handshakes don't wait for this one's key.
  auto certificate = acme::makeTlsAlpnCertificate(*name, *keyAuthorization);
  // Failures are not kept, so the next handshake tries again.
  if (!certificate) {
    base::log(base::LogLevel::Error, "ACME: " + certificate.error());
    return nullptr;
  }
  web::TlsOptions options;
  options.protocols = {std::string(acme::kTlsAlpnProtocol)};
  options.handshakeOnly = true;
  auto context = web::TlsContext::fromPem(certificate->certificatePem, certificate->keyPem,
                                          "the TLS-ALPN-01 answer for " + *name, ticketKeys_, options);
  if (!context) {
    base::log(base::LogLevel::Error, "ACME: " + context.error().message);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  // Another worker may have made the same one meanwhile: either serves.
  for (const Made& m : made_)
    if (m.name == *name && m.keyAuthorization == *keyAuthorization) return m.context;
  // Drops the one made first, however recently used; handshakes holding its shared pointer keep it
  // alive.
  if (made_.size() >= kMaxKeptChallengeCertificates) made_.pop_front();
  made_.push_back({std::move(*name), std::move(*keyAuthorization), *context});
  return *context;
}

void TlsAlpnResponder::switchTo(const std::shared_ptr<TlsAlpnResponder>& responder,
                                web::TlsOptions& options) {
  options.switchingProtocols = {std::string(acme::kTlsAlpnProtocol)};
  // The callback owns a share of the responder, which therefore lives as long as the options do.
  options.switchTo = [responder](std::string_view, std::string_view serverName) {
    return responder->contextFor(serverName);
  };
}
