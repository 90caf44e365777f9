#pragma once
// What all the workers of one server draw on together: memory for request bodies and descriptors for
// connections. Internal to web/.

#include <atomic>
#include <cstddef>

namespace web {

// A count shared by threads, with a cap. Thread-safe.
class Budget {
 public:
  explicit Budget(std::size_t capacity) noexcept : capacity_(capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes `n` when that keeps the count within the cap; false, taking nothing, otherwise.
  bool take(std::size_t n) noexcept;
  // Takes `n` whatever the cap (for what can't be refused, such as a connection already accepted).
  void add(std::size_t n) noexcept { used_.fetch_add(n, std::memory_order_relaxed); }
  void giveBack(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // More taken than the cap allows (only add() can get there).
  bool over() const noexcept { return used() > capacity_; }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t capacity_;
};

struct ServerBudgets {
  Budget bodyBytes;    // bytes of request bodies held in memory
  Budget connections;  // open connections, against the descriptors the process may have
};

}  // namespace web
