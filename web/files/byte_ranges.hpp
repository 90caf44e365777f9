#pragma once
// The Range header of a request for part of a file ("bytes=0-9,-20"): which stretches of a file of a given
// size it asks for, and whether they can be met.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/files/limits.hpp"

namespace web {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangePlan {
  enum class Kind {
    Whole,          // send the whole file: no usable Range header, or ranges that together exceed the file
    Partial,        // send `ranges` (206), in the order asked for
    Unsatisfiable,  // no range starts inside the file (416)
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// Plans the answer to `header` (the Range field's value) for a file of `size` bytes. A header in another unit
// or of malformed syntax is ignored (Whole), as is one with more than `maxRanges` ranges.
RangePlan planByteRanges(std::string_view header, std::uint64_t size, std::size_t maxRanges = kMaxByteRanges);

// The Content-Range value for `range` of a file of `size` bytes: "bytes 0-9/100".
std::string contentRange(ByteRange range, std::uint64_t size);

// The Content-Range value of a 416 answer: "bytes */100".
std::string unsatisfiedContentRange(std::uint64_t size);

}  // namespace web
