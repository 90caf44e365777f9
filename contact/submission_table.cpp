#include "contact/submission_table.hpp"

#include <algorithm>
#include <cstring>

namespace contact {
namespace {

// Longer keys never come from getClientIP; cutting them keeps every entry within its fixed size.
std::string_view bounded(std::string_view key) noexcept { return key.substr(0, kMaxClientKeyBytes); }

}  // namespace

SubmissionTable::Key::Key(std::string_view text) noexcept
    : bytes_{}, length_(static_cast<std::uint8_t>(std::min(text.size(), kMaxClientKeyBytes))) {
  std::memcpy(bytes_.data(), text.data(), length_);
}

SubmissionTable::SubmissionTable(Clock now, std::size_t capacity)
    : now_(std::move(now)), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::chrono::steady_clock::time_point SubmissionTable::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

bool SubmissionTable::blocks(const Entry& entry, std::chrono::steady_clock::time_point when) const noexcept {
  return when - entry.time < (entry.reserved ? kReservationLimit : submissionCooldown);
}

base::Task<bool> SubmissionTable::reserve(std::string key) { co_return reserveNow(key); }

bool SubmissionTable::reserveNow(std::string_view key) {
  key = bounded(key);
  std::lock_guard lock(mu_);
  std::chrono::steady_clock::time_point when = now();
  if (auto found = lastSubmissionTime_.find(key);
      found != lastSubmissionTime_.end() && blocks(*found->second, when))
    return false;
  store(key, true, when);
  return true;
}

void SubmissionTable::recordSuccess(std::string_view key) {
  key = bounded(key);
  std::lock_guard lock(mu_);
  store(key, false, now());  // read under the lock so that the list stays in time order
}

void SubmissionTable::release(std::string_view key) {
  key = bounded(key);
  std::lock_guard lock(mu_);
  auto found = lastSubmissionTime_.find(key);
  if (found == lastSubmissionTime_.end() || !found->second->reserved) return;
  Order::iterator entry = found->second;
  lastSubmissionTime_.erase(found);
  order_.erase(entry);
}

void SubmissionTable::store(std::string_view key, bool reserved, std::chrono::steady_clock::time_point when) {
  if (auto found = lastSubmissionTime_.find(key); found != lastSubmissionTime_.end()) {
    found->second->time = when;
    found->second->reserved = reserved;
    order_.splice(order_.end(), order_, found->second);
  } else {
    order_.push_back(Entry{Key(key), when, reserved});
    lastSubmissionTime_.emplace(order_.back().key.view(), std::prev(order_.end()));
  }
  // Each store drops what has expired or overflowed; every entry is dropped once, so this is O(1) amortised.
  // A reservation never outlives the cooldown, so the front is always the first to expire.
  while (!order_.empty() && (order_.size() > capacity_ || when - order_.front().time >= submissionCooldown)) {
    lastSubmissionTime_.erase(order_.front().key.view());
    order_.pop_front();
  }
}

bool SubmissionTable::coolingDown(std::string_view key) const {
  key = bounded(key);
  std::lock_guard lock(mu_);
  auto found = lastSubmissionTime_.find(key);
  return found != lastSubmissionTime_.end() && blocks(*found->second, now());
}

std::size_t SubmissionTable::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace contact
