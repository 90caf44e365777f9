/*
 * Takes from the shared count by compare-and-swap, so racing takes can't together pass the cap.
 */
#include "web/server/budget.hpp"

namespace web {

bool Budget::take(std::size_t n) noexcept {
  std::size_t current = used_.load(std::memory_order_relaxed);
  do {
    // Subtracts because current + n could wrap around.
    if (n > capacity_ || current > capacity_ - n) return false;
  } while (!used_.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
  return true;
}

}  // namespace web
