#pragma once
// Process-wide counts of what the server refused or cut off, for metrics: relaxed atomics that any thread
// adds to and a scrape reads.

#include <atomic>
#include <cstdint>

namespace web {

struct ServerCounters {
  std::atomic<std::uint64_t> bodyBudgetRefusals{0};  // bodies answered 503: the shared body memory was full
  std::atomic<std::uint64_t> sheds{0};               // connections cut off near the descriptor limit

  static void add(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
};

// The process's counts, shared by every server.
ServerCounters& serverCounters() noexcept;

}  // namespace web
