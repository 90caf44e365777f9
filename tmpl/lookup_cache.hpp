#pragma once
// Remembers where a field name was found for the record type met first, so that each later lookup in that
// type follows the stored path instead of searching. Lock-free; the first path stored stays.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {

class LookupCache {
 public:
  LookupCache() = default;
  LookupCache(const LookupCache&) {}  // a copy starts empty
  LookupCache& operator=(const LookupCache&) { return *this; }
  ~LookupCache();

  // As lookupField(v, name). Thread-safe.
  std::expected<Value, std::string> lookup(const Value& v, std::string_view name) const;

 private:
  static constexpr int kMaxDepth = 7;
  struct Path {
    const RecordType* type;                          // the record type the path starts from
    int depth;                                       // embedded records passed through
    std::array<std::uint16_t, kMaxDepth + 1> steps;  // field index at each record, the last the match
    std::array<const RecordType*, kMaxDepth> types;  // type of each embedded record on the way
  };

  void remember(const Value& v, std::string_view name) const;

  mutable std::atomic<const Path*> path_{nullptr};
};

}  // namespace tmpl
