#pragma once
// The answering side of automatic certificates, for the shell to wire: the board the CA's challenges are
// answered from (HTTP-01 on the plain port, TLS-ALPN-01 on the HTTPS port), the HTTPS port's certificates,
// none until the first one is adopted, and the adoption of each certificate the manager saves.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "acme/challenge_board.hpp"
#include "certificates.hpp"

class TlsAlpnResponder;

class AutomaticCertificates {
 public:
  // The HTTPS port waiting for its first certificate: until then it completes only the CA's acme-tls/1
  // handshakes, answered from `board` (null: a board of this process's own, for a single instance). The
  // message when OpenSSL can't make its context.
  static std::expected<std::unique_ptr<AutomaticCertificates>, std::string> start(
      std::shared_ptr<acme::ChallengeBoard> board = nullptr);
  ~AutomaticCertificates();
  AutomaticCertificates(const AutomaticCertificates&) = delete;
  AutomaticCertificates& operator=(const AutomaticCertificates&) = delete;

  // Where the certificate manager publishes the challenges' answers, and the plain port reads them.
  const std::shared_ptr<acme::ChallengeBoard>& board() const noexcept { return board_; }
  // The HTTPS port's certificates (for its listener, and the reload on SIGHUP).
  SiteCertificates& certificates() noexcept { return *certificates_; }

  // Runs `then` once, on the adopting thread, when the first certificate is in use (the plain port then
  // starts redirecting). Set before the first adopt().
  void onFirstCertificate(std::function<void()> then);
  // Checks the pair (readable, the key matching, valid now); when it passes, new HTTPS connections use it
  // at once, those in flight keep theirs, and it is logged. The message naming the file and the cause
  // otherwise (logged too), and the certificate in use stays. For the manager's first certificate and each
  // renewal. Thread-safe.
  std::expected<void, std::string> adopt(const std::string& certificateFile, const std::string& keyFile);

 private:
  AutomaticCertificates(std::shared_ptr<acme::ChallengeBoard> board,
                        std::shared_ptr<TlsAlpnResponder> responder,
                        std::unique_ptr<SiteCertificates> certificates);

  const std::shared_ptr<acme::ChallengeBoard> board_;
  const std::shared_ptr<TlsAlpnResponder> responder_;
  const std::unique_ptr<SiteCertificates> certificates_;
  std::mutex mutex_;  // one adoption at a time, and the callback below
  std::function<void()> firstCertificate_;
  bool adoptedOnce_ = false;
};
