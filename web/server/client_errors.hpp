#pragma once
// The request heads the server refuses, in the log without flooding it: each one at debug, by its error's
// name and the peer's address, and at info a count by error at most once a minute, however many arrive.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "web/http/head_error.hpp"

namespace web {

class ClientErrors {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Counts by the time `now` tells: the steady clock, or a clock of a test's own.
  explicit ClientErrors(Clock now = [] { return std::chrono::steady_clock::now(); });
  ClientErrors(const ClientErrors&) = delete;
  ClientErrors& operator=(const ClientErrors&) = delete;

  // Notes a head refused for `error` from `peer`: a debug line, and the count line when one is due. Takes no
  // lock; thread-safe.
  void refused(HeadError error, std::string_view peer) noexcept;

  // Writes the count line if refusals are counted and a minute has passed since the last line, so that a
  // burst's counts need not wait for the next refusal; for a timer, and at a stop. Thread-safe.
  void reportIfDue() noexcept;

  // The refusals for `error` since the process began, whatever the log level (for metrics). Thread-safe.
  std::uint64_t total(HeadError error) const noexcept {
    return totals_[static_cast<std::size_t>(error)].load(std::memory_order_relaxed);
  }

 private:
  void report(std::int64_t now) noexcept;

  Clock now_;
  // Per error, the refusals since the last count line.
  std::array<std::atomic<std::uint64_t>, kHeadErrorCount> counts_{};
  std::array<std::atomic<std::uint64_t>, kHeadErrorCount> totals_{};  // never reset
  // In nanoseconds of the clock: when the first refusal since the last line came, and when the next line
  // may be written.
  std::atomic<std::int64_t> windowStart_;
  std::atomic<std::int64_t> nextReport_;
};

// The process's counts, shared by every worker.
ClientErrors& clientErrors() noexcept;

}  // namespace web
