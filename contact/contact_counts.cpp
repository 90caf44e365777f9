/*
 * Keeps the tallies as relaxed atomics, each updated and read on its own, so a reader may see one
 * counter already changed and a related one not yet. Times are stored as nanosecond ticks in which
 * 0 means none, and reading 0 back gives the epoch. A run of failures opens with the first
 * notReached, whose time later ones leave in place, and closes with reached. storeFellBack and
 * storeBack pair up the same way for the cooldown store.
 */
#include "contact/contact_counts.hpp"

namespace contact {

namespace {

std::int64_t ticks(ContactCounts::WallTime when) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

ContactCounts::WallTime fromTicks(std::int64_t ticks) noexcept {
  return ContactCounts::WallTime(
      std::chrono::duration_cast<ContactCounts::WallTime::duration>(std::chrono::nanoseconds(ticks)));
}

}  // namespace

std::string_view outcomeName(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::Thanks:
      return "thanks";
    case Outcome::Cooldown:
      return "cooldown";
    case Outcome::MissingFields:
      return "missing_fields";
    case Outcome::ParseError:
      return "parse_error";
    case Outcome::SendError:
      return "send_error";
    case Outcome::Honeypot:
      return "honeypot";
    case Outcome::CrossSite:
      return "cross_site";
  }
  return "unknown";
}

void ContactCounts::submitted(Outcome outcome) noexcept {
  // The outcome's number is the array index, so each enumerator must stay below kOutcomeCount.
  outcomes_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t ContactCounts::submissions(Outcome outcome) const noexcept {
  return outcomes_[static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
}

void ContactCounts::chatCall(bool arrived, std::chrono::nanoseconds duration, std::size_t parts) noexcept {
  calls_[arrived ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  chatSeconds_.observe(std::chrono::duration<double>(duration).count());
  // A call reported with 0 parts is still counted and timed, but adds nothing to the parts
  // histogram.
  if (parts > 0) parts_.observe(static_cast<double>(parts));
}

std::uint64_t ContactCounts::chatCalls(bool arrived) const noexcept {
  return calls_[arrived ? 1 : 0].load(std::memory_order_relaxed);
}

void ContactCounts::reached(WallTime when) noexcept {
  lastReached_.store(ticks(when), std::memory_order_relaxed);
  failingSince_.store(0, std::memory_order_relaxed);
  toldToRetry_.store(0, std::memory_order_relaxed);
}

void ContactCounts::notReached(WallTime when) noexcept {
  std::int64_t none = 0;
  // Stores the time only while the field still holds 0: after a success, failures at 10:00 and
  // 10:05 leave 10:00 here and 2 in toldToRetry_.
  failingSince_.compare_exchange_strong(none, ticks(when), std::memory_order_relaxed);
  toldToRetry_.fetch_add(1, std::memory_order_relaxed);
}

ContactCounts::WallTime ContactCounts::lastReached() const noexcept {
  return fromTicks(lastReached_.load(std::memory_order_relaxed));
}

ContactCounts::WallTime ContactCounts::failingSince() const noexcept {
  return fromTicks(failingSince_.load(std::memory_order_relaxed));
}

std::uint64_t ContactCounts::toldToRetry() const noexcept {
  return toldToRetry_.load(std::memory_order_relaxed);
}

void ContactCounts::storeFellBack(WallTime when) noexcept {
  storeFallbacks_.fetch_add(1, std::memory_order_relaxed);
  std::int64_t none = 0;
  // The exchange fails while a fallback is already noted, so its start stays put although
  // storeFallbacks_ grows with each call.
  storeFallingBackSince_.compare_exchange_strong(none, ticks(when), std::memory_order_relaxed);
}

void ContactCounts::storeBack() noexcept { storeFallingBackSince_.store(0, std::memory_order_relaxed); }

ContactCounts::WallTime ContactCounts::storeFallingBackSince() const noexcept {
  return fromTicks(storeFallingBackSince_.load(std::memory_order_relaxed));
}

ContactCounts& contactCounts() noexcept {
  // Built on the first call, which the language makes thread-safe, and shared by every caller.
  static ContactCounts counts;
  return counts;
}

}  // namespace contact
