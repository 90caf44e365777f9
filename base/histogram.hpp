#pragma once
// A histogram with fixed bucket bounds whose counts any thread adds to without a lock (relaxed atomics) and a
// reader sums at any time: for metrics.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace base {

// More bounds than any of our histograms needs.
inline constexpr std::size_t kMaxHistogramBounds = 16;

class Histogram {
 public:
  // `bounds` ascending, at most kMaxHistogramBounds of them (more are ignored); values above the last go to
  // the +Inf bucket alone.
  Histogram(std::initializer_list<double> bounds) noexcept {
    for (double bound : bounds)
      if (size_ < kMaxHistogramBounds) bounds_[size_++] = bound;
  }

  // Counts one value. Thread-safe.
  void observe(double value) noexcept {
    std::size_t i = 0;
    while (i < size_ && value > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // The sum in millionths, so that it adds without a lock; exact enough for seconds and counts.
    sumMicros_.fetch_add(static_cast<std::uint64_t>(value * 1e6 + 0.5), std::memory_order_relaxed);
  }

  std::size_t bounds() const noexcept { return size_; }
  double bound(std::size_t i) const noexcept { return bounds_[i]; }
  // The values counted in bucket `i` alone (not cumulative); bucket bounds() is the one above the last bound.
  std::uint64_t count(std::size_t i) const noexcept { return counts_[i].load(std::memory_order_relaxed); }
  double sum() const noexcept {
    return static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
  }

 private:
  std::array<double, kMaxHistogramBounds> bounds_{};
  std::size_t size_ = 0;
  std::array<std::atomic<std::uint64_t>, kMaxHistogramBounds + 1> counts_{};
  std::atomic<std::uint64_t> sumMicros_{0};
};

}  // namespace base
