#pragma once
// A count that one thread changes and any thread reads: a relaxed load and store, no locked instruction,
// which is all a count with a single writer needs. Internal to web/.

#include <atomic>
#include <cstddef>

namespace web {

class SingleWriterCount {
 public:
  // Only the owning thread calls these.
  void add() noexcept { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void remove() noexcept {
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  // Any thread; a moment old when read elsewhere.
  std::size_t read() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> count_{0};
};

}  // namespace web
