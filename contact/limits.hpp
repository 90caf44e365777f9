#pragma once
// The contact subsystem's limits and time-outs, in one place so tests can shrink them.

#include <chrono>
#include <cstddef>

namespace contact {

// The least time between two successful submissions from one client address, on the monotonic clock.
inline constexpr std::chrono::steady_clock::duration submissionCooldown = std::chrono::minutes(5);

// How many client addresses the submission table remembers at most; beyond that the oldest is forgotten.
inline constexpr std::size_t kSubmissionTableCapacity = 100'000;

// The whole call to the chat service, from connecting to the last byte of its answer.
inline constexpr std::chrono::milliseconds kTelegramCallTimeout = std::chrono::seconds(30);

// Connecting to the chat service (or its proxy), TLS handshake included.
inline constexpr std::chrono::milliseconds kTelegramConnectTimeout = std::chrono::seconds(10);

}  // namespace contact
