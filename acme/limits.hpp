#pragma once
// Every bound the certificate manager keeps on the CA, on its own files and on its waits, each with its
// reason. The CA is a peer on the network: nothing it sends is trusted to be small, quick or well-formed.

#include <chrono>
#include <cstddef>

namespace acme {

using namespace std::chrono_literals;

// A directory, account, order, authorization or problem document is a few hundred bytes; an order for
// many names a few KiB.
inline constexpr std::size_t kMaxJsonAnswer = 64 * 1024;
// A certificate chain is a few KiB per certificate, and chains are short.
inline constexpr std::size_t kMaxChainAnswer = 256 * 1024;
// The authorizations of one order: one per name, and no certificate here is for more names than this.
inline constexpr std::size_t kMaxAuthorizations = 100;
// The challenges offered for one name: a handful of types exist.
inline constexpr std::size_t kMaxChallenges = 16;
// A token is 43 characters of base64url in practice; anything much longer is refused before it is published.
inline constexpr std::size_t kMaxTokenLength = 256;
// A URL from the CA that goes into a request or the state file.
inline constexpr std::size_t kMaxUrlLength = 2048;

// One call to the CA, from connecting to the last byte.
inline constexpr std::chrono::seconds kRequestTimeout = 30s;
inline constexpr std::chrono::seconds kConnectTimeout = 10s;
// A fresh nonce after a badNonce answer: the CA may reject a few in a row (its test server does so on
// purpose), but not forever.
inline constexpr int kMaxNonceRetries = 10;
// Polling an authorization or order that is still being worked on: without a Retry-After, the first wait
// is short (a validation often takes a moment) and each one after doubles, up to the longest.
inline constexpr int kMaxPolls = 30;
inline constexpr std::chrono::milliseconds kFirstPollWait = 250ms;
inline constexpr std::chrono::seconds kLongestDefaultPollWait = 4s;
// A Retry-After on a poll is honoured within these bounds.
inline constexpr std::chrono::seconds kShortestPollWait = 1s;
inline constexpr std::chrono::seconds kLongestPollWait = 30s;
// The longest a whole order may run before it is given up for this attempt (and resumed at the next).
inline constexpr std::chrono::minutes kLongestOrder = 10min;

// Back-off after a failed attempt: doubled from the first to the last.
inline constexpr std::chrono::seconds kFirstBackoff = 1min;
inline constexpr std::chrono::seconds kLongestBackoff = 24h;
// A Retry-After further away than this is taken as this: a hostile or broken CA can't silence us for good.
inline constexpr std::chrono::seconds kLongestRetryAfter = 7 * 24h;
// How often the renewal information is asked for again when the CA names no time.
inline constexpr std::chrono::seconds kDefaultRenewalInfoWait = 6h;
inline constexpr std::chrono::seconds kShortestRenewalInfoWait = 1h;
// Renewal by lifetime starts up to this share of the lifetime before the third that remains, at random, so
// that many servers given certificates at one moment don't all renew at one moment.
inline constexpr double kRenewalJitterShare = 1.0 / 30;
// Saving a certificate that could not be saved is tried again this often; until then it isn't used.
inline constexpr std::chrono::seconds kSaveRetry = 1min;
// The expiry date is logged this often.
inline constexpr std::chrono::hours kExpiryLogEvery = 24h;

// What the manager reads of its own files: keys and chains are a few KiB, the state file less.
inline constexpr std::size_t kMaxStoredFile = 1024 * 1024;

}  // namespace acme
