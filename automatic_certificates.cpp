/*
 * Joins one challenge board to the responder for validation handshakes and to the site's
 * certificates, then puts each saved certificate into use. The responder and the returned object
 * share the same board, so an answer published there is visible to the handshakes. One mutex
 * orders the adoptions and guards the first-certificate callback.
 */
#include "automatic_certificates.hpp"

#include <utility>

#include "acme/local_challenge_board.hpp"
#include "base/logger.hpp"
#include "tls_alpn_responder.hpp"

std::expected<std::unique_ptr<AutomaticCertificates>, std::string> AutomaticCertificates::start(
    std::shared_ptr<acme::ChallengeBoard> board) {
  if (!board) board = std::make_shared<acme::LocalChallengeBoard>();
  auto responder = std::make_shared<TlsAlpnResponder>(board);
  web::TlsOptions handshakes;
  // The responder must be in the options before the next line moves them away.
  TlsAlpnResponder::switchTo(responder, handshakes);
  auto certificates = SiteCertificates::awaiting(std::move(handshakes));
  if (!certificates) return std::unexpected("HTTPS: " + certificates.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AutomaticCertificates>(
      new AutomaticCertificates(std::move(board), std::move(responder), std::move(*certificates)));
}

AutomaticCertificates::AutomaticCertificates(std::shared_ptr<acme::ChallengeBoard> board,
                                             std::shared_ptr<TlsAlpnResponder> responder,
                                             std::unique_ptr<SiteCertificates> certificates)
    : board_(std::move(board)), responder_(std::move(responder)), certificates_(std::move(certificates)) {}

AutomaticCertificates::~AutomaticCertificates() = default;

// Only stores the callback: set after a successful adoption, it would not run.
void AutomaticCertificates::onFirstCertificate(std::function<void()> then) {
  std::lock_guard lock(mutex_);
  firstCertificate_ = std::move(then);
}

std::expected<void, std::string> AutomaticCertificates::adopt(const std::string& certificateFile,
                                                              const std::string& keyFile) {
  std::lock_guard lock(mutex_);
  auto adopted = certificates_->adopt(certificateFile, keyFile);
  // A failure leaves adoptedOnce_ unchanged, so the callback still waits for the first success.
  if (!adopted) {
    base::log(base::LogLevel::Error, "Failed to adopt certificate: " + adopted.error());
    return adopted;
  }
  base::log("Certificate in use: " + certificateFile);
  if (!adoptedOnce_) {
    adoptedOnce_ = true;
    base::log("HTTPS is on: the plain port redirects to it from now on");
    // Runs with mutex_ held, so the callback must not call adopt() or onFirstCertificate() on this
    // object: the mutex is not recursive.
    if (firstCertificate_) firstCertificate_();
  }
  return {};
}
