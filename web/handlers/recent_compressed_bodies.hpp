#pragma once
// A handful of compressed bodies kept by one thread, found by comparing the whole uncompressed body. A body
// sent again and again (a page that is the same for every visitor) is found here by a length check and one
// memcmp, without hashing it for the shared table (CompressedBodies) and without that table's lock, which
// every thread would contend for. Not thread-safe: each thread has its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class RecentCompressedBodies {
 public:
  // Keeps at most `count` bodies of at most `maxBodyBytes` uncompressed bytes each.
  RecentCompressedBodies(std::size_t count, std::size_t maxBodyBytes)
      : count_(count), maxBodyBytes_(maxBodyBytes) {}

  // The compressed form kept for exactly `body`, or null.
  std::shared_ptr<const std::string> find(std::string_view body);
  // Keeps `compressed` as the form of `body`, in place of the one used longest ago when all places are taken;
  // a body over the size bound is not kept.
  void keep(std::string_view body, std::shared_ptr<const std::string> compressed);

 private:
  struct Entry {
    std::string body;
    std::shared_ptr<const std::string> compressed;
    std::uint64_t lastUse = 0;
  };

  const std::size_t count_;
  const std::size_t maxBodyBytes_;
  std::vector<Entry> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace web
