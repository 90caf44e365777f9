#pragma once
// The messages of which only the first parts reached the chat: a second try of one sends only the parts still
// missing, so the chat never holds a part twice. A message is known again by its parts' text alone (the
// visitor's name and address are in it), so it is recognised whichever address the visitor tries from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace contact {

class PartialMessages {
 public:
  using Clock = std::chrono::steady_clock;

  // Remembers at most `capacity` messages (the oldest forgotten first), each for `lifetime`.
  PartialMessages(std::size_t capacity, Clock::duration lifetime);

  // How many leading parts of `parts` reached the chat on an earlier try still remembered at `now`; 0 when
  // none did. Not thread-safe: its owner locks.
  std::size_t arrived(const std::vector<std::string>& parts, Clock::time_point now) const;

  // Notes that the first `arrived` parts of `parts` are in the chat as of `now`; a message that arrived
  // whole, or of which nothing arrived, is forgotten. Not thread-safe: its owner locks.
  void note(const std::vector<std::string>& parts, std::size_t arrived, Clock::time_point now);

  // How many messages are remembered, expired ones included until the next note.
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  // A message is kept as a digest of its parts, so every entry has the same small size.
  struct Entry {
    std::uint64_t digest;
    std::size_t parts;
    std::size_t arrived;
    Clock::time_point noted;
  };

  const std::size_t capacity_;
  const Clock::duration lifetime_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace contact
