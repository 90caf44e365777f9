#pragma once
// The time of each client's last successful submission: the one piece of state that requests share and write.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "contact/limits.hpp"

namespace contact {

class SubmissionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty table remembering at most `capacity` clients (at least one); an empty `now` reads steady_clock.
  explicit SubmissionTable(Clock now = {}, std::size_t capacity = kSubmissionTableCapacity);
  SubmissionTable(const SubmissionTable&) = delete;
  SubmissionTable& operator=(const SubmissionTable&) = delete;

  // Whether `key` succeeded less than submissionCooldown ago. One lookup under the lock. Thread-safe.
  bool coolingDown(std::string_view key) const;

  // Notes a success of `key` now, starting its cooldown afresh. One store under the lock, which also forgets
  // entries whose cooldown has run out and, beyond the capacity, the oldest. Thread-safe.
  void recordSuccess(std::string_view key);

  // How many clients are remembered. Thread-safe.
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point time;
  };
  using Order = std::list<Entry>;  // oldest success first, so expired entries are dropped from the front

  std::chrono::steady_clock::time_point now() const;

  Clock now_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  Order order_;                                                               // guarded by mu_
  std::unordered_map<std::string_view, Order::iterator> lastSubmissionTime_;  // keys view into order_; by mu_
};

}  // namespace contact
