#pragma once
// Which clients may submit now: the one piece of state that requests share and write. A submission reserves
// its client's key before it is sent, so two submissions from one client never both go out.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "contact/cooldown_store.hpp"
#include "contact/limits.hpp"

namespace contact {

class SubmissionTable final : public CooldownStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty table remembering at most `capacity` clients (at least one); an empty `now` reads steady_clock.
  explicit SubmissionTable(Clock now = {}, std::size_t capacity = kSubmissionTableCapacity);
  SubmissionTable(const SubmissionTable&) = delete;
  SubmissionTable& operator=(const SubmissionTable&) = delete;

  // Reserves `key` for one submission: false when it succeeded less than submissionCooldown ago or another
  // submission holds it (a reservation older than kReservationLimit no longer counts). One lookup and store
  // under the lock. Thread-safe.
  bool reserveNow(std::string_view key);
  // reserveNow as the store's verb: done before the task is first awaited past.
  base::Task<bool> reserve(std::string key) override;

  // Notes a success of `key` now, starting its cooldown afresh (and ending its reservation). One store under
  // the lock, which also forgets entries whose cooldown has run out and, beyond the capacity, the oldest.
  // Thread-safe.
  void recordSuccess(std::string_view key) override;

  // Ends the reservation of `key` without a success: the client may try again at once. A key that holds a
  // success (or nothing) is left as it is. Thread-safe.
  void release(std::string_view key) override;

  // Whether reserveNow(key) would refuse now. Thread-safe.
  bool coolingDown(std::string_view key) const;

  // How many clients are remembered. Thread-safe.
  std::size_t size() const;

 private:
  // A key is an IP address in canonical text, so it fits inline: every entry has the same, bounded size.
  class Key {
   public:
    explicit Key(std::string_view text) noexcept;
    std::string_view view() const noexcept { return {bytes_.data(), length_}; }

   private:
    std::array<char, kMaxClientKeyBytes> bytes_;
    std::uint8_t length_;
  };
  struct Entry {
    Key key;
    std::chrono::steady_clock::time_point time;  // of the success, or of the reservation
    bool reserved = false;                       // a submission is on its way; no success yet
  };
  using Order = std::list<Entry>;  // oldest first, so expired entries are dropped from the front

  std::chrono::steady_clock::time_point now() const;
  bool blocks(const Entry& entry, std::chrono::steady_clock::time_point when) const noexcept;
  void store(std::string_view key, bool reserved, std::chrono::steady_clock::time_point when);

  Clock now_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  Order order_;                                                               // guarded by mu_
  std::unordered_map<std::string_view, Order::iterator> lastSubmissionTime_;  // keys view into order_; by mu_
};

}  // namespace contact
