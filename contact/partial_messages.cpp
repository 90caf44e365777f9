/*
 * Remembers in memory how far a split message got, so that a later try can resume after the parts
 * already there. note replaces a message's entry, and arrived finds it by digest and part count.
 * Expired entries are skipped by arrived and removed by note, both going by the time the caller
 * passes.
 */
#include "contact/partial_messages.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace contact {
namespace {

// Each part's text in turn, with its length, so that parts cut elsewhere give another digest.
std::uint64_t digestOf(const std::vector<std::string>& parts) {
  std::uint64_t digest = parts.size();
  for (const std::string& part : parts) {
    std::uint64_t h = std::hash<std::string_view>{}(part) ^ (part.size() * 0x9E3779B97F4A7C15ull);
    // Mixing in the running digest makes the order of the parts count, not just their texts.
    digest ^= h + 0x9E3779B97F4A7C15ull + (digest << 6) + (digest >> 2);
  }
  return digest;
}

}  // namespace

// A capacity of 0 becomes 1, so the pop_front in note always has an entry to remove.
PartialMessages::PartialMessages(std::size_t capacity, Clock::duration lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)), lifetime_(lifetime) {}

std::size_t PartialMessages::arrived(const std::vector<std::string>& parts, Clock::time_point now) const {
  std::uint64_t digest = digestOf(parts);
  for (const Entry& entry : entries_)
    if (entry.digest == digest && entry.parts == parts.size() && now - entry.noted < lifetime_)
      return std::min(entry.arrived, parts.size());
  return 0;
}

void PartialMessages::note(const std::vector<std::string>& parts, std::size_t arrived,
                           Clock::time_point now) {
  std::uint64_t digest = digestOf(parts);
  // Removing the message's old entry first keeps one per message, and the renewed one joins at the
  // back as the newest.
  std::erase_if(entries_, [&](const Entry& entry) {
    return (entry.digest == digest && entry.parts == parts.size()) || now - entry.noted >= lifetime_;
  });
  if (arrived == 0 || arrived >= parts.size()) return;
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back({digest, parts.size(), arrived, now});
}

}  // namespace contact
