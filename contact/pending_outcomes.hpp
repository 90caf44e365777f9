#pragma once
// The outcomes of submissions that the shared cooldown store has not been told yet: kept until it has been,
// at most one per client and a bounded number in all.

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "contact/limits.hpp"

namespace contact {

class PendingOutcomes {
 public:
  enum class Kind { Success, Release };
  struct Outcome {
    std::string key;
    Kind kind = Kind::Success;
    std::chrono::steady_clock::time_point at;  // when the submission ended
  };

  // An empty table of at most `capacity` outcomes (at least one).
  explicit PendingOutcomes(std::size_t capacity = kMaxPendingOutcomes);

  // Keeps `outcome` as its key's one outcome: a release never replaces a success whose cooldown still runs,
  // and of two successes the later counts. Beyond the capacity the oldest is dropped: false then. Not
  // thread-safe.
  bool add(Outcome outcome);
  // Takes out the outcome kept longest, or none. Not thread-safe.
  std::optional<Outcome> takeOldest();
  bool empty() const noexcept { return order_.empty(); }
  std::size_t size() const noexcept { return order_.size(); }

 private:
  using Order = std::list<Outcome>;  // oldest first
  std::size_t capacity_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> byKey_;  // keys view into order_
};

}  // namespace contact
