#pragma once
// One order from start (or from where a restart left it) to a certificate chain: the authorizations, each
// answered with the chosen challenge through the board, finalize with a signing request for the order's key,
// and the download. Every poll is bounded in count and time and ends on a stop.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "acme/ca_session.hpp"
#include "acme/challenge_board.hpp"
#include "acme/p256_key.hpp"
#include "acme/stop_signal.hpp"

namespace acme {

inline constexpr std::string_view kHttp01 = "http-01";
inline constexpr std::string_view kTlsAlpn01 = "tls-alpn-01";

struct IssuedCertificate {
  std::string chainPem;  // the leaf first
  std::string keyPem;    // its key
};

struct OrderFailure {
  CaError error;
  // The CA could not validate a name with the challenge (or offered no challenge of its type): another type
  // may do.
  bool challengeFailed = false;
  // The order can't lead to a certificate (invalid, or its certificate isn't for the order's key): the next
  // attempt orders anew rather than resuming it.
  bool forgetOrder = false;
};

struct OrderSteps {
  CaSession& session;
  ChallengeBoard& board;
  StopSignal& stop;
  std::vector<std::string> domains;
  std::string challengeType;  // kHttp01 or kTlsAlpn01
  std::string replaces;       // the certificate renewed, as RFC 9773 names it; "" for none
  // Called with a new order's URL before anything else is done with it, so a restart resumes it.
  std::function<std::expected<void, std::string>(const std::string& orderUrl)> rememberOrder;
  // The key the order is finalized with: the one kept for the order, or a new one kept before it is used.
  std::function<std::expected<P256Key, std::string>()> orderKey;
  // For the log: one line per step.
  std::function<void(const std::string& line)> log;
};

// Runs the order at `resumeUrl` (or a new one when it is "" or can no longer be used) to its certificate.
std::expected<IssuedCertificate, OrderFailure> runOrder(OrderSteps& steps, const std::string& resumeUrl);

}  // namespace acme
