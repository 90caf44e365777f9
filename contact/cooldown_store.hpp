#pragma once
// Where the submission cooldown is kept: the in-process table, or a store that several instances share.

#include <string>
#include <string_view>

#include "base/task.hpp"

namespace contact {

// The verbs of the submission cooldown. Every implementation is thread-safe, never blocks an event loop and
// bounds each wait.
class CooldownStore {
 public:
  virtual ~CooldownStore() = default;
  // Reserves `key` for one submission: false when it succeeded less than submissionCooldown ago or another
  // submission holds it. The in-process table answers at once; a shared store's answer is awaited.
  virtual base::Task<bool> reserve(std::string key) = 0;
  // Notes a success of `key` now, starting its cooldown afresh (and ending its reservation). Returns at once.
  virtual void recordSuccess(std::string_view key) = 0;
  // Ends the reservation of `key` without a success; a success (or nothing) is left as it is. Returns at
  // once.
  virtual void release(std::string_view key) = 0;
};

}  // namespace contact
