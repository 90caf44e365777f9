/*
 * Counts each answered request in a slot belonging to the answering thread and adds the slots up
 * on a scrape. A route's position in names_ is also its index in a slot's array and in the sums,
 * so names_ must not change once a slot exists. Class and byte counters are relaxed atomics, so a
 * scrape during traffic may see one update of a request and not yet another.
 */
#include "observe/request_metrics.hpp"

namespace observe {

namespace {

// "other" must stay last: indexOf falls back to the last name.
constexpr std::string_view kFixedNames[] = {"redirect", "none", "bad_target", "other"};
constexpr std::string_view kClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

// The lambda runs at a thread's first use, after the body has added the fixed names, so a slot has
// room for them: three routes make seven entries.
RequestMetrics::RequestMetrics(std::vector<std::string_view> routes)
    : names_(routes.begin(), routes.end()), slots_([this] { return std::make_unique<Slot>(names_.size()); }) {
  for (std::string_view name : kFixedNames) names_.emplace_back(name);
}

std::size_t RequestMetrics::indexOf(std::string_view route) const noexcept {
  // Stops before the last entry, since a miss returns that index anyway.
  for (std::size_t i = 0; i + 1 < names_.size(); ++i)
    if (names_[i] == route) return i;
  return names_.size() - 1;
}

void RequestMetrics::answered(const web::AnsweredRequest& a) noexcept {
  Slot* slot = slots_.local();
  // Without memory for a slot the request goes uncounted, and the answer is not disturbed.
  if (slot == nullptr) return;
  RouteCounts& counts = slot->routes[indexOf(a.route)];
  // Status 204 gives class 2, index 1. A status outside 100 to 599 adds to no class, but its bytes
  // and duration still count.
  int statusClass = a.status / 100;
  if (statusClass >= 1 && statusClass <= 5)
    counts.byClass[static_cast<std::size_t>(statusClass - 1)].fetch_add(1, std::memory_order_relaxed);
  counts.bodyBytes.fetch_add(a.bodyBytes, std::memory_order_relaxed);
  counts.seconds.observe(std::chrono::duration<double>(a.duration).count());
}

void RequestMetrics::write(MetricsText& out) const {
  struct Sum {
    std::array<std::uint64_t, 5> byClass{};
    std::uint64_t bodyBytes = 0;
    std::vector<std::uint64_t> buckets;
    double seconds = 0;
  };
  std::vector<Sum> sums(names_.size());
  // Built only to read the bucket bounds, which are thus known even before any thread has a slot.
  const RouteCounts model;
  std::vector<double> bounds(model.seconds.bounds());
  for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i] = model.seconds.bound(i);
  // The extra entry is for durations above the last bound.
  for (Sum& sum : sums) sum.buckets.assign(bounds.size() + 1, 0);
  slots_.forEach([&](const Slot& slot) {
    for (std::size_t r = 0; r < names_.size(); ++r) {
      const RouteCounts& counts = slot.routes[r];
      for (std::size_t c = 0; c < 5; ++c)
        sums[r].byClass[c] += counts.byClass[c].load(std::memory_order_relaxed);
      sums[r].bodyBytes += counts.bodyBytes.load(std::memory_order_relaxed);
      for (std::size_t b = 0; b <= bounds.size(); ++b) sums[r].buckets[b] += counts.seconds.count(b);
      sums[r].seconds += counts.seconds.sum();
    }
  });

  out.family("tarnwickholt_http_requests_total", "counter", "Requests answered, by route and status class.");
  for (std::size_t r = 0; r < names_.size(); ++r)
    for (std::size_t c = 0; c < 5; ++c)
      if (sums[r].byClass[c] != 0)
        out.sample("tarnwickholt_http_requests_total", {{"route", names_[r]}, {"status", kClassNames[c]}},
                   sums[r].byClass[c]);
  out.family("tarnwickholt_http_request_duration_seconds", "histogram",
             "Time from a request's first byte to its answer handed to the connection, by route.");
  for (std::size_t r = 0; r < names_.size(); ++r) {
    std::uint64_t total = 0;
    for (std::uint64_t n : sums[r].buckets) total += n;
    // Routes without a recorded duration are left out, which keeps the scrape short.
    if (total == 0) continue;
    out.histogram("tarnwickholt_http_request_duration_seconds", {{"route", names_[r]}}, bounds,
                  sums[r].buckets, sums[r].seconds);
  }
  out.family("tarnwickholt_http_response_body_bytes_total", "counter",
             "Body bytes of the answers sent, by route.");
  // The first name is written even at zero, so the family has at least one sample.
  for (std::size_t r = 0; r < names_.size(); ++r)
    if (sums[r].bodyBytes != 0 || r == 0)
      out.sample("tarnwickholt_http_response_body_bytes_total", {{"route", names_[r]}}, sums[r].bodyBytes);
}

}  // namespace observe
