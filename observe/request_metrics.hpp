#pragma once
// Requests counted by route and status class, with their durations and body bytes: each worker counts into
// a slot of its own (no lock, no line shared with another worker), and a scrape sums the slots.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/histogram.hpp"
#include "observe/metrics_text.hpp"
#include "observe/per_thread.hpp"
#include "web/server/request_observer.hpp"

namespace observe {

class RequestMetrics final : public web::RequestObserver {
 public:
  // Counts by the route table's patterns `routes` and by what answers instead of a route ("redirect",
  // "none", "bad_target"); any other name counts as "other", so that the label's values stay few.
  explicit RequestMetrics(std::vector<std::string_view> routes);

  void answered(const web::AnsweredRequest& answered) noexcept override;

  // Writes the request families: tarnwickholt_http_requests_total, ..._request_duration_seconds,
  // ..._response_body_bytes_total. Thread-safe.
  void write(MetricsText& out) const;

 private:
  struct RouteCounts {
    std::array<std::atomic<std::uint64_t>, 5> byClass{};  // 1xx to 5xx
    std::atomic<std::uint64_t> bodyBytes{0};
    base::Histogram seconds{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  };
  struct Slot {
    explicit Slot(std::size_t count) : routes(new RouteCounts[count]) {}
    std::unique_ptr<RouteCounts[]> routes;
  };
  std::size_t indexOf(std::string_view route) const noexcept;

  std::vector<std::string> names_;  // the routes, then the fixed names, "other" last
  PerThread<Slot> slots_;
};

}  // namespace observe
