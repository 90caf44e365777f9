/*
 * Plain arithmetic on times: the caller passes the random number in, so the same input gives the
 * same result.
 */
#include "acme/renewal_timing.hpp"

#include <algorithm>

#include "acme/limits.hpp"

namespace acme {

std::chrono::seconds backoffAfter(int failures) {
  std::chrono::seconds wait = kFirstBackoff;
  // The first failure waits kFirstBackoff, the third four times that, up to the limit. Stopping at
  // the limit also keeps a large count from overflowing the wait.
  for (int i = 1; i < failures && wait < kLongestBackoff; ++i) wait *= 2;
  return std::min(wait, std::chrono::duration_cast<std::chrono::seconds>(kLongestBackoff));
}

SystemTime renewalByLifetime(const CertificateInfo& certificate, double random) {
  auto lifetime = certificate.notAfter - certificate.notBefore;
  auto jitter = std::chrono::duration_cast<SystemTime::duration>(
      lifetime * (kRenewalJitterShare * std::clamp(random, 0.0, 1.0)));
  // For a lifetime of 90 days this is day 60, less the jitter.
  return certificate.notAfter - lifetime / 3 - jitter;
}

SystemTime pointInWindow(const RenewalWindow& window, double random) {
  auto span = window.end - window.start;
  return window.start + std::chrono::duration_cast<SystemTime::duration>(span * std::clamp(random, 0.0, 1.0));
}

}  // namespace acme
