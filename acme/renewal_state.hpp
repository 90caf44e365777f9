#pragma once
// The renewal state kept in CERT_DIR between runs: the order in flight (resumed after a restart rather than
// ordered again), the failures in a row and when the next attempt may start, so a restart doesn't hammer
// the CA.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "acme/ca_messages.hpp"

namespace acme {

struct RenewalState {
  std::string orderUrl;                   // the order in flight; "" for none
  std::string challenge;                  // the challenge type that order answers
  int failures = 0;                       // attempts that failed in a row
  std::optional<SystemTime> nextAttempt;  // no attempt before this (back-off or the CA's Retry-After)
  std::optional<SystemTime> lastAttempt;
  std::string lastError;  // why the last attempt failed, for the owner reading the file
};

// The state the file's text holds; a message naming what is wrong when it isn't one (a partial write, an
// edit gone wrong).
std::expected<RenewalState, std::string> parseRenewalState(std::string_view text);
// The file's text for `state`: a small JSON object.
std::string renderRenewalState(const RenewalState& state);

// `when` as RFC 3339 in UTC, to the second ("2027-01-02T03:04:05Z").
std::string formatRfc3339(SystemTime when);

}  // namespace acme
