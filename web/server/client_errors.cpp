#include "web/server/client_errors.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "base/logger.hpp"

namespace web {

namespace {

// One count line a minute at most: a flood of bad requests costs the log a line a minute, and an operator
// still sees within a minute that clients are being refused, and why.
constexpr std::chrono::nanoseconds kReportInterval = std::chrono::minutes(1);

// No refusal counted since the last line; and a next line due at once.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

std::int64_t ticks(std::chrono::steady_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// "http: refused 4 request heads in the last 75 s: head_too_large 3, missing_host 1", the most frequent
// first.
using Counts = std::span<std::pair<HeadError, std::uint64_t>>;

std::string countLine(Counts counts, std::uint64_t total, std::int64_t seconds) {
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string line = "http: refused " + std::to_string(total) +
                     (total == 1 ? " request head" : " request heads") + " in the last " +
                     std::to_string(seconds) + " s:";
  const char* separator = " ";
  for (const auto& [error, count] : counts) {
    line += separator;
    line += headErrorName(error);
    line += ' ';
    line += std::to_string(count);
    separator = ", ";
  }
  return line;
}

}  // namespace

ClientErrors::ClientErrors(Clock now) : now_(std::move(now)), windowStart_(kNever), nextReport_(kNever) {}

void ClientErrors::refused(HeadError error, std::string_view peer) noexcept {
  totals_[static_cast<std::size_t>(error)].fetch_add(1, std::memory_order_relaxed);
  // Where info lines are dropped, no count line would be written: nothing is counted either.
  if (!base::logs(base::LogLevel::Info)) return;
  try {
    if (base::logs(base::LogLevel::Debug)) {
      std::string line = "http: refused a request head from ";
      line += peer;
      line += ": ";
      line += headErrorName(error);
      base::log(base::LogLevel::Debug, line);
    }
    std::int64_t now = ticks(now_());
    // The window starts before the count goes in, so that it never starts after a refusal it holds.
    if (windowStart_.load(std::memory_order_relaxed) == kNever) {
      std::int64_t none = kNever;
      windowStart_.compare_exchange_strong(none, now, std::memory_order_relaxed);
    }
    counts_[static_cast<std::size_t>(error)].fetch_add(1, std::memory_order_relaxed);
    if (now >= nextReport_.load(std::memory_order_relaxed)) report(now);
  } catch (...) {
    // Out of memory for a log line: the refusal is answered all the same.
  }
}

void ClientErrors::reportIfDue() noexcept {
  if (windowStart_.load(std::memory_order_relaxed) == kNever) return;
  try {
    std::int64_t now = ticks(now_());
    if (now >= nextReport_.load(std::memory_order_relaxed)) report(now);
  } catch (...) {
  }
}

void ClientErrors::report(std::int64_t now) noexcept {
  std::int64_t due = nextReport_.load(std::memory_order_relaxed);
  // One thread writes the line; the others that found it due go on.
  if (now < due ||
      !nextReport_.compare_exchange_strong(due, now + kReportInterval.count(), std::memory_order_relaxed))
    return;
  // The window closes before the counts are taken: a refusal in between is counted now, and the next window
  // then starts no later than any refusal in it.
  std::int64_t start = windowStart_.exchange(kNever, std::memory_order_relaxed);
  std::array<std::pair<HeadError, std::uint64_t>, kHeadErrorCount> counts;
  std::size_t kinds = 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kHeadErrorCount; ++i) {
    std::uint64_t n = counts_[i].exchange(0, std::memory_order_relaxed);
    if (n == 0) continue;
    counts[kinds++] = {static_cast<HeadError>(i), n};
    total += n;
  }
  if (total == 0) {
    // A refusal had opened its window but not yet counted itself: it, or the next, may write at once.
    nextReport_.store(due, std::memory_order_relaxed);
    return;
  }
  if (start == kNever) start = now;
  // Whole seconds, rounded up, so that the window named holds every refusal counted.
  std::int64_t seconds = std::max<std::int64_t>(1, (now - start + 999'999'999) / 1'000'000'000);
  try {
    base::log(base::LogLevel::Info, countLine(Counts(counts.data(), kinds), total, seconds));
  } catch (...) {
  }
}

ClientErrors& clientErrors() noexcept {
  static ClientErrors errors;
  return errors;
}

}  // namespace web
