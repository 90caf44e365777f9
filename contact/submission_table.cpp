#include "contact/submission_table.hpp"

#include <algorithm>

namespace contact {

SubmissionTable::SubmissionTable(Clock now, std::size_t capacity)
    : now_(std::move(now)), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::chrono::steady_clock::time_point SubmissionTable::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

bool SubmissionTable::coolingDown(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto found = lastSubmissionTime_.find(key);
  return found != lastSubmissionTime_.end() && now() - found->second->time < submissionCooldown;
}

void SubmissionTable::recordSuccess(std::string_view key) {
  std::lock_guard lock(mu_);
  // Read under the lock so that the list stays in time order.
  std::chrono::steady_clock::time_point when = now();
  if (auto found = lastSubmissionTime_.find(key); found != lastSubmissionTime_.end()) {
    found->second->time = when;
    order_.splice(order_.end(), order_, found->second);
  } else {
    order_.push_back(Entry{std::string(key), when});
    lastSubmissionTime_.emplace(order_.back().key, std::prev(order_.end()));
  }
  // Each store drops what has expired or overflowed; every entry is dropped once, so this is O(1) amortised.
  while (!order_.empty() && (order_.size() > capacity_ || when - order_.front().time >= submissionCooldown)) {
    lastSubmissionTime_.erase(order_.front().key);
    order_.pop_front();
  }
}

std::size_t SubmissionTable::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace contact
