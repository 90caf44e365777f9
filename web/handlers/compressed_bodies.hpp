#pragma once
// A bounded memory of compressed bodies, so that a body sent many times is compressed once.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

// Compressed bodies kept by a key (any bytes: a file's name, size and time, or a whole uncompressed body),
// the least recently used given up first once `maxBytes` (keys and bodies together) would be exceeded.
// Thread-safe: the key is hashed and compared outside the one lock, which is held for the table alone.
class CompressedBodies {
 public:
  explicit CompressedBodies(std::size_t maxBytes) noexcept : maxBytes_(maxBytes) {}

  // The body kept for `key`, or null.
  std::shared_ptr<const std::string> find(std::string_view key);
  // Keeps `body` for `key` (replacing what was kept for it) unless the pair alone exceeds the whole bound.
  void insert(std::string_view key, std::string body);
  // As above, keeping `body` itself (not a copy), which answers may be sending at the same time.
  void insert(std::string_view key, std::shared_ptr<const std::string> body);
  // The bytes held now (keys and bodies).
  std::size_t bytes() const;

 private:
  struct Stored {
    std::string key;
    std::uint64_t hash;
    std::shared_ptr<const std::string> body;
    std::size_t cost() const noexcept { return key.size() + body->size(); }
  };
  using List = std::list<std::shared_ptr<const Stored>>;

  mutable std::mutex mutex_;
  const std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  List entries_;                                              // most recently used first
  std::unordered_map<std::uint64_t, List::iterator> byHash_;  // by the hash of the key
};

}  // namespace web
