#pragma once
// What the CA's validation requests are shown while an order runs: the answers to HTTP-01 (a body under
// /.well-known/acme-challenge/) and to TLS-ALPN-01 (a certificate for an acme-tls/1 handshake). The
// certificate manager publishes an answer before it tells the CA to look and withdraws it once the
// challenge is done; the listeners read them. Implementations are thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace acme {

class ChallengeBoard {
 public:
  virtual ~ChallengeBoard() = default;

  // HTTP-01: a GET of /.well-known/acme-challenge/`token` is answered with `keyAuthorization`.
  virtual void publishHttp(const std::string& token, const std::string& keyAuthorization) = 0;
  virtual void withdrawHttp(const std::string& token) = 0;
  // The key authorization published for `token`, if any.
  virtual std::optional<std::string> httpAnswer(std::string_view token) const = 0;

  // TLS-ALPN-01: an acme-tls/1 handshake naming `domain` is answered with a self-signed certificate for it
  // whose acmeIdentifier extension holds the SHA-256 digest of `keyAuthorization`.
  virtual void publishTlsAlpn(const std::string& domain, const std::string& keyAuthorization) = 0;
  virtual void withdrawTlsAlpn(const std::string& domain) = 0;
  // The key authorization published for `domain`, if any.
  virtual std::optional<std::string> tlsAlpnAnswer(std::string_view domain) const = 0;
};

}  // namespace acme
