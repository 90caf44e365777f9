// Plans the answer to an arbitrary Range header for a file whose size the input's first line gives. Nothing
// may crash; every planned range lies inside the file, their count and total length stay within the limits,
// the plan agrees with its kind, and the ranges written back as a header plan to the same ranges.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/files/byte_ranges.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view sizeText = input.substr(0, newline);
  const std::string_view header = input.substr(newline + 1);
  std::uint64_t fileSize = 0;
  auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), fileSize);
  if (error != std::errc() || end != sizeText.data() + sizeText.size()) return 0;
  // A small limit, picked by the file size's last digit, reaches the too-many-ranges path.
  const std::size_t maxRanges = fileSize % 10 == 7 ? 3 : web::kMaxByteRanges;

  const web::RangePlan plan = web::planByteRanges(header, fileSize, maxRanges);
  switch (plan.kind) {
    case web::RangePlan::Kind::Whole:
    case web::RangePlan::Kind::Unsatisfiable:
      check(plan.ranges.empty());
      return 0;
    case web::RangePlan::Kind::Partial:
      break;
  }
  check(!plan.ranges.empty() && plan.ranges.size() <= maxRanges);
  std::uint64_t total = 0;
  std::string again = "bytes=";
  for (const web::ByteRange& range : plan.ranges) {
    check(range.length > 0 && range.start < fileSize && range.length <= fileSize - range.start);
    total += range.length;
    const std::string last = std::to_string(range.start + range.length - 1);
    check(web::contentRange(range, fileSize) ==
          "bytes " + std::to_string(range.start) + "-" + last + "/" + std::to_string(fileSize));
    if (again.size() > 6) again += ", ";
    again += std::to_string(range.start) + "-" + last;
  }
  check(total <= fileSize);

  const web::RangePlan replanned = web::planByteRanges(again, fileSize, maxRanges);
  check(replanned.kind == web::RangePlan::Kind::Partial && replanned.ranges == plan.ranges);
  return 0;
}
