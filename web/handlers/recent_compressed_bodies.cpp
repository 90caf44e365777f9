/*
 * Keeps body and compressed form pairs in a small list searched from the front, with a counter
 * raised on every hit and every store to order them for replacement.
 */
#include "web/handlers/recent_compressed_bodies.hpp"

#include <algorithm>
#include <utility>

namespace web {

std::shared_ptr<const std::string> RecentCompressedBodies::find(std::string_view body) {
  for (Entry& entry : entries_) {
    if (std::string_view(entry.body) == body) {
      entry.lastUse = ++uses_;
      return entry.compressed;
    }
  }
  return nullptr;
}

void RecentCompressedBodies::keep(std::string_view body, std::shared_ptr<const std::string> compressed) {
  // With count_ zero the list would stay empty, and min_element below would return end(), which
  // must not be dereferenced.
  if (body.size() > maxBodyBytes_ || count_ == 0 || !compressed) return;
  Entry* target = nullptr;
  if (entries_.size() < count_) {
    target = &entries_.emplace_back();
  } else {
    target = &*std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
  }
  target->body.assign(body);
  target->compressed = std::move(compressed);
  target->lastUse = ++uses_;
}

}  // namespace web
