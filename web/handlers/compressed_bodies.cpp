/*
 * Keeps bodies in a list ordered by use, with a map from each key's hash to its place there; both
 * change together under one mutex. Finding an entry moves it to the front, and eviction takes from
 * the back. Entries are shared and immutable, so a body handed out outlives its eviction.
 */
#include "web/handlers/compressed_bodies.hpp"

#include <functional>
#include <utility>

namespace web {

namespace {

std::uint64_t hashOf(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

}  // namespace

std::shared_ptr<const std::string> CompressedBodies::find(std::string_view key) {
  const std::uint64_t hash = hashOf(key);
  std::shared_ptr<const Stored> stored;
  {
    std::lock_guard lock(mutex_);
    auto it = byHash_.find(hash);
    if (it == byHash_.end()) return nullptr;
    // Splicing moves the node without invalidating its iterator, so the map needs no update.
    entries_.splice(entries_.begin(), entries_, it->second);
    stored = *it->second;
  }
  // Two keys of one hash: the other one's body is no answer.
  if (stored->key != key) return nullptr;
  return stored->body;
}

void CompressedBodies::insert(std::string_view key, std::string body) {
  if (key.size() + body.size() > maxBytes_) return;
  insert(key, std::make_shared<const std::string>(std::move(body)));
}

void CompressedBodies::insert(std::string_view key, std::shared_ptr<const std::string> body) {
  if (!body || key.size() + body->size() > maxBytes_) return;
  const std::uint64_t hash = hashOf(key);
  auto stored = std::make_shared<const Stored>(Stored{std::string(key), hash, std::move(body)});
  const std::size_t cost = stored->cost();
  // Freed after the lock is let go: the last owner of an evicted body may be this thread.
  List evicted;
  {
    std::lock_guard lock(mutex_);
    // A different key with the same hash is replaced too, since the map holds one entry per hash.
    if (auto it = byHash_.find(hash); it != byHash_.end()) {
      bytes_ -= (*it->second)->cost();
      evicted.splice(evicted.end(), entries_, it->second);
      byHash_.erase(it);
    }
    // With a bound of 100, 90 held and a cost of 30, entries go until at most 70 remain.
    while (!entries_.empty() && bytes_ + cost > maxBytes_) {
      bytes_ -= entries_.back()->cost();
      byHash_.erase(entries_.back()->hash);
      evicted.splice(evicted.end(), entries_, std::prev(entries_.end()));
    }
    entries_.push_front(std::move(stored));
    byHash_.emplace(hash, entries_.begin());
    bytes_ += cost;
  }
}

std::size_t CompressedBodies::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace web
