/*
 * Works out which stretches of a file a Range value asks for. Each list element is parsed against
 * the file's size, and those that can be met are gathered in the order asked for. A malformed
 * element, too many elements or a total above the file's size discards the plan for the whole
 * file, while an element that selects no bytes is merely left out.
 */
#include "web/files/byte_ranges.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "base/ascii.hpp"
#include "web/http/headers.hpp"
#include "web/http/list_elements.hpp"

namespace web {

namespace {

// Digits only: no sign, no spaces, no empty text.
std::optional<std::uint64_t> parseDigits(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A position too large for 64 bits lies past any file: saturating keeps such a range unsatisfiable.
  if (err == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct RangeItem {
  bool valid = false;
  bool satisfiable = false;
  ByteRange range;
};

// One element of the range set: "first-last", "first-" or "-suffix".
RangeItem parseRangeItem(std::string_view text, std::uint64_t size) noexcept {
  RangeItem item;
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return item;
  std::string_view firstText = text.substr(0, dash);
  std::string_view lastText = text.substr(dash + 1);
  if (firstText.empty()) {
    auto suffix = parseDigits(lastText);
    if (!suffix) return item;
    item.valid = true;
    // A suffix longer than the file is cut to all of it: at size 100, "-20" gives start 80 and
    // length 20, "-500" gives start 0 and length 100. A length of 0 stays valid but unsatisfiable.
    std::uint64_t length = *suffix < size ? *suffix : size;
    item.satisfiable = length > 0;
    item.range = {size - length, length};
    return item;
  }
  auto first = parseDigits(firstText);
  if (!first) return item;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!lastText.empty()) {
    auto parsed = parseDigits(lastText);
    if (!parsed || *parsed < *first) return item;
    last = *parsed;
  }
  item.valid = true;
  // Must precede the clamp: past this test size is at least 1, so size - 1 cannot wrap. At size
  // 100, "90-200" becomes start 90, length 10.
  if (*first >= size) return item;
  if (last >= size) last = size - 1;
  item.satisfiable = true;
  item.range = {*first, last - *first + 1};
  return item;
}

}  // namespace

RangePlan planByteRanges(std::string_view header, std::uint64_t size, std::size_t maxRanges) {
  RangePlan whole;
  header = base::ascii::trimOws(header);
  std::size_t equals = header.find('=');
  if (equals == std::string_view::npos ||
      !equalsIgnoreCase(base::ascii::trimOws(header.substr(0, equals)), "bytes"))
    return whole;

  RangePlan plan;
  std::size_t count = 0;
  std::uint64_t total = 0;
  ListElements elements(header.substr(equals + 1));
  while (auto element = elements.next()) {
    // Unsatisfiable elements count towards the limit too.
    if (++count > maxRanges) return whole;
    RangeItem item = parseRangeItem(*element, size);
    if (!item.valid) return whole;
    if (item.satisfiable) {
      // Overlapping ranges that add up to more than the file cost more than the file itself.
      total += item.range.length;
      // At size 100, "0-59,50-99" adds up to 110, so the whole file is sent.
      if (total > size) return whole;
      plan.ranges.push_back(item.range);
    }
  }
  if (count == 0) return whole;
  if (plan.ranges.empty()) {
    plan.kind = RangePlan::Kind::Unsatisfiable;
    return plan;
  }
  plan.kind = RangePlan::Kind::Partial;
  return plan;
}

// The length must be at least 1, as in every planned range, or the last position would come out
// before the start.
std::string contentRange(ByteRange range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

std::string unsatisfiedContentRange(std::uint64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace web
