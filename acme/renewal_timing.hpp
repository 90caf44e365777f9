#pragma once
// When to renew and when to try again: a third of the lifetime before expiry (or a point in the CA's
// renewal window), a little earlier at random, and exponential back-off after failures.

#include <chrono>

#include "acme/ca_messages.hpp"
#include "acme/certificate_info.hpp"

namespace acme {

// The wait after `failures` failed attempts in a row (at least one): kFirstBackoff, doubled each time, at
// most kLongestBackoff.
std::chrono::seconds backoffAfter(int failures);

// When a certificate is due by its lifetime: a third of it before the end, moved earlier by up to
// kRenewalJitterShare of the lifetime as `random` (in [0, 1)) says.
SystemTime renewalByLifetime(const CertificateInfo& certificate, double random);

// A point in the CA's window as `random` (in [0, 1)) says.
SystemTime pointInWindow(const RenewalWindow& window, double random);

}  // namespace acme
