#include "web/server/limits.hpp"

#include <algorithm>

namespace web {

std::chrono::steady_clock::time_point paceDeadline(std::chrono::steady_clock::time_point start,
                                                   std::uint64_t bytes, const Limits& limits) noexcept {
  auto rate = std::max<std::uint64_t>(limits.minTransferBytesPerSecond, 1);
  // Capped so that the product can't overflow: a transfer this far ahead of the rate has a day to go.
  auto ahead = std::chrono::milliseconds(std::min<std::uint64_t>(bytes, rate * 86'400) * 1000 / rate);
  return start + limits.slowTransferGrace + ahead;
}

}  // namespace web
