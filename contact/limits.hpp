#pragma once
// The contact subsystem's limits and time-outs, in one place so tests can shrink them.

#include <chrono>
#include <cstddef>

#include "base/ip_address.hpp"

namespace contact {

// The least time between two successful submissions from one client address, on the monotonic clock.
inline constexpr std::chrono::steady_clock::duration submissionCooldown = std::chrono::minutes(5);

// How many client addresses the submission table remembers at most; beyond that the oldest is forgotten.
inline constexpr std::size_t kSubmissionTableCapacity = 100'000;

// The longest client key the table stores: an IPv6 address in canonical text (larger keys are cut).
inline constexpr std::size_t kMaxClientKeyBytes = base::kMaxIpAddressText;

// How long a submission's reservation of its client key holds at most: longer than its chat call can take
// (waiting for a free slot, then the call's own limit), so it ends only by its outcome, unless that is lost.
inline constexpr std::chrono::steady_clock::duration kReservationLimit = std::chrono::minutes(2);

// At a stop, chat calls still running are cut off this long before the grace time ends, so that their
// visitors still get the send-error page.
inline constexpr std::chrono::milliseconds kStopAnswerMargin = std::chrono::milliseconds(500);

// The shared cooldown store: connecting, and each command, wait at most this long, so that a store that has
// gone costs a request a fraction of a second before the in-process table takes over.
inline constexpr std::chrono::milliseconds kCooldownStoreConnectTimeout = std::chrono::milliseconds(300);
inline constexpr std::chrono::milliseconds kCooldownStoreCommandTimeout = std::chrono::milliseconds(200);

// While the store can't be reached, how long until the next try (requests in between use the in-process
// table).
inline constexpr std::chrono::milliseconds kCooldownStoreRetryInterval = std::chrono::seconds(1);

// The threads that wait on the store for reservations, each with a connection of its own: a command takes a
// fraction of a millisecond, so two serve far more submissions than a site gets.
inline constexpr std::size_t kCooldownStoreThreads = 2;
// Reservations waiting for one of those threads; more are answered by the in-process table at once.
inline constexpr std::size_t kCooldownStoreQueue = 256;
// A reservation that waited longer than this for a thread is answered by the in-process table, so that a
// store gone slow costs a visitor no more than about one command's time limit in the queue.
inline constexpr std::chrono::milliseconds kCooldownStoreQueueWait = std::chrono::milliseconds(250);

// Outcomes of submissions that the store has yet to be told (while it is away), one per client: beyond this
// the oldest are dropped, about 100 bytes each.
inline constexpr std::size_t kMaxPendingOutcomes = 10'000;

}  // namespace contact
