#pragma once
// The HTTPS port's answers to the CA's TLS-ALPN-01 challenges: an acme-tls/1 handshake naming a host the
// board holds an answer for gets that answer's certificate, made once and kept while it is asked for.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "acme/challenge_board.hpp"
#include "web/server/tls_context.hpp"

// Challenge certificates kept made: the CA validates each name from a few places within a minute or two,
// and an order has a handful of names; a certificate asked for after it went is made again.
inline constexpr std::size_t kMaxKeptChallengeCertificates = 16;

class TlsAlpnResponder {
 public:
  explicit TlsAlpnResponder(std::shared_ptr<const acme::ChallengeBoard> board);

  // The context that answers an acme-tls/1 handshake for `serverName`: a certificate for the name with the
  // board's key authorization, ALPN acme-tls/1, and the connection's end after the handshake. Null when the
  // board holds no answer for the name (or the certificate can't be made): the handshake fails then.
  // Thread-safe; called on the workers' threads during the handshake.
  std::shared_ptr<const web::TlsContext> contextFor(std::string_view serverName);

  // The options that send the site's acme-tls/1 handshakes to `responder`.
  static void switchTo(const std::shared_ptr<TlsAlpnResponder>& responder, web::TlsOptions& options);

 private:
  struct Made {
    std::string name;
    std::string keyAuthorization;
    std::shared_ptr<const web::TlsContext> context;
  };
  const std::shared_ptr<const acme::ChallengeBoard> board_;
  // Challenge contexts seal no tickets; one set of keys serves them all.
  const std::shared_ptr<web::TlsTicketKeys> ticketKeys_;
  std::mutex mutex_;
  std::deque<Made> made_;  // the newest last
};
