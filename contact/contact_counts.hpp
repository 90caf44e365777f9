#pragma once
// What the contact form did, counted for metrics and for telling the owner when messages stop arriving:
// relaxed atomics that any thread adds to without a lock, read at a scrape.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/histogram.hpp"

namespace contact {

// How one submission ended, as its visitor was told.
enum class Outcome : std::uint8_t {
  Thanks,
  Cooldown,
  MissingFields,
  ParseError,
  SendError,
  Honeypot,
  CrossSite
};
inline constexpr std::size_t kOutcomeCount = 7;

// The outcome's name in metrics ("missing_fields").
std::string_view outcomeName(Outcome outcome) noexcept;

class ContactCounts {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  void submitted(Outcome outcome) noexcept;
  std::uint64_t submissions(Outcome outcome) const noexcept;

  // One call to the chat: whether it arrived, how long it took, into how many messages it was split.
  void chatCall(bool arrived, std::chrono::nanoseconds duration, std::size_t parts) noexcept;
  std::uint64_t chatCalls(bool arrived) const noexcept;
  const base::Histogram& chatDuration() const noexcept { return chatSeconds_; }
  const base::Histogram& messageParts() const noexcept { return parts_; }

  // A visitor's message reached the chat at `when`, or they were told to try again.
  void reached(WallTime when) noexcept;
  void notReached(WallTime when) noexcept;
  // When a message last reached the chat (none: the epoch); since when none has, counting from the first
  // failure after it (none: the epoch); and how many visitors were told to try again since.
  WallTime lastReached() const noexcept;
  WallTime failingSince() const noexcept;
  std::uint64_t toldToRetry() const noexcept;

  // The shared cooldown store could not be reached at `when` and the process's own table took over, or it
  // answered again.
  void storeFellBack(WallTime when) noexcept;
  void storeBack() noexcept;
  std::uint64_t storeFallbacks() const noexcept { return storeFallbacks_.load(std::memory_order_relaxed); }
  // Since when the process's own table stands in (none: the epoch).
  WallTime storeFallingBackSince() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kOutcomeCount> outcomes_{};
  std::array<std::atomic<std::uint64_t>, 2> calls_{};  // failed, arrived
  base::Histogram chatSeconds_{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  base::Histogram parts_{1, 2, 3};
  // Wall-clock nanoseconds since the epoch; 0 for none.
  std::atomic<std::int64_t> lastReached_{0};
  std::atomic<std::int64_t> failingSince_{0};
  std::atomic<std::uint64_t> toldToRetry_{0};
  std::atomic<std::uint64_t> storeFallbacks_{0};
  std::atomic<std::int64_t> storeFallingBackSince_{0};
};

// The process's counts.
ContactCounts& contactCounts() noexcept;

}  // namespace contact
