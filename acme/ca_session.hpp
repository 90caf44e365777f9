#pragma once
// One conversation with the CA (RFC 8555): the directory, nonces, the account, and each signed request of
// an order. Each step is one call (or a few, for a rejected nonce); the order's sequence is OrderFlow's.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acme/ca_http.hpp"
#include "acme/ca_messages.hpp"
#include "acme/p256_key.hpp"

namespace acme {

struct CaError {
  std::string message;                             // for the log
  std::optional<Problem> problem;                  // what the CA said, when it said it in a problem document
  std::optional<std::chrono::seconds> retryAfter;  // when the CA asked to wait
};

struct NewOrder {
  std::string url;
  Order order;
};

struct RenewalAdvice {
  RenewalWindow window;
  std::optional<std::chrono::seconds> retryAfter;  // when to ask again
};

template <typename T>
using CaResult = std::expected<T, CaError>;

class CaSession {
 public:
  CaSession(CaHttp& http, const P256Key& accountKey, std::string directoryUrl);

  // Reads the directory; every other step needs it.
  CaResult<Directory> loadDirectory();
  // Finds or creates the account of the key (contact "mailto:" + `email` unless it is empty), agreeing to
  // the CA's terms; its URL signs every later request.
  CaResult<std::string> account(const std::string& email);
  // A new order for `domains`; `replaces` names the certificate it renews (RFC 9773) where the CA offers
  // renewal information, else "".
  CaResult<NewOrder> newOrder(const std::vector<std::string>& domains, const std::string& replaces);
  // The order, authorization or challenge at `url` as it is now (POST-as-GET).
  CaResult<Order> order(const std::string& url, std::optional<std::chrono::seconds>* retryAfter = nullptr);
  CaResult<Authorization> authorization(const std::string& url,
                                        std::optional<std::chrono::seconds>* retryAfter = nullptr);
  // Tells the CA to validate the challenge at `url` now.
  CaResult<Challenge> respond(const std::string& url);
  // Sends the signing request (DER) to the order's finalize URL.
  CaResult<Order> finalize(const std::string& url, const std::string& csrDer);
  // The certificate chain at `url`, PEM.
  CaResult<std::string> chain(const std::string& url);
  // The CA's renewal window for the certificate named `renewalId` (RFC 9773); only when the directory offers
  // renewalInfo.
  CaResult<RenewalAdvice> renewalInfo(const std::string& renewalId);

  const std::string& thumbprint() const { return thumbprint_; }
  // The directory once loadDirectory() has read it.
  const std::optional<Directory>& directory() const { return directory_; }

 private:
  CaResult<std::string> nonce();
  void keepNonce(const net::HttpAnswer& answer);
  // A signed POST, again with a fresh nonce after each badNonce (at most kMaxNonceRetries times); an answer
  // of 400 or more is an error.
  CaResult<net::HttpAnswer> post(const std::string& url, const std::string& payload, bool withKey,
                                 std::size_t maxBody = 0, std::vector<std::string> headers = {});

  CaHttp& http_;
  const P256Key& key_;
  std::string directoryUrl_;
  std::string thumbprint_;
  std::optional<Directory> directory_;
  std::string accountUrl_;
  std::string nonce_;
};

// The error for an answer of 400 or more: the problem document's words where it has one, else the status.
CaError errorOf(const net::HttpAnswer& answer, std::string_view what);

}  // namespace acme
