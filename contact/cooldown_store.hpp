#pragma once
// Where the submission cooldown is kept: the in-process table, or a store that several instances share.

#include <string_view>

namespace contact {

// The verbs of the submission cooldown. Every implementation is thread-safe and bounds each call in time.
class CooldownStore {
 public:
  virtual ~CooldownStore() = default;
  // Reserves `key` for one submission: false when it succeeded less than submissionCooldown ago or another
  // submission holds it.
  virtual bool reserve(std::string_view key) = 0;
  // Notes a success of `key` now, starting its cooldown afresh (and ending its reservation).
  virtual void recordSuccess(std::string_view key) = 0;
  // Ends the reservation of `key` without a success; a success (or nothing) is left as it is.
  virtual void release(std::string_view key) = 0;
  // Whether reserve(key) would refuse now.
  virtual bool coolingDown(std::string_view key) const = 0;
};

}  // namespace contact
