/*
 * Keeps outcomes in a list ordered by when they were last added, with a map from key into that
 * list, so that replacing one and dropping the oldest both avoid a search through the list.
 */
#include "contact/pending_outcomes.hpp"

#include <algorithm>

namespace contact {

PendingOutcomes::PendingOutcomes(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool PendingOutcomes::add(Outcome outcome) {
  if (auto found = byKey_.find(outcome.key); found != byKey_.end()) {
    Outcome& kept = *found->second;
    bool keptSuccessRuns = kept.kind == Kind::Success && outcome.at - kept.at < submissionCooldown;
    if (outcome.kind == Kind::Release && keptSuccessRuns) return true;
    if (kept.kind == outcome.kind && outcome.at < kept.at)
      return true;  // an older one, put back after a failure
    kept.kind = outcome.kind;
    kept.at = outcome.at;
    // Moving the node keeps the map's iterator and its view of the key valid.
    order_.splice(order_.end(), order_, found->second);
    return true;
  }
  bool room = order_.size() < capacity_;
  if (!room) {
    // The map's key views the string in the front element, so the map entry must go first.
    byKey_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(std::move(outcome));
  byKey_.emplace(order_.back().key, std::prev(order_.end()));
  return room;
}

std::optional<PendingOutcomes::Outcome> PendingOutcomes::takeOldest() {
  if (order_.empty()) return std::nullopt;
  byKey_.erase(order_.front().key);
  Outcome oldest = std::move(order_.front());
  order_.pop_front();
  return oldest;
}

}  // namespace contact
