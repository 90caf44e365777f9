#pragma once
// Writing the Prometheus text exposition format (version 0.0.4): families with their HELP and TYPE lines,
// samples with labels, histograms with cumulative buckets.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/histogram.hpp"

namespace observe {

// The content type of a scrape.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

class MetricsText {
 public:
  // Begins a family: "# HELP name help" and "# TYPE name type" ("counter", "gauge", "histogram").
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line; label values escaped as the format wants (\\, \", \n).
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  // The _bucket, _sum and _count lines of histogram `name` with `labels` and an "le" label per bucket.
  // `counts` holds one count per bucket (not cumulative) and one more for +Inf.
  void histogram(std::string_view name, std::initializer_list<Label> labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);
  void histogram(std::string_view name, std::initializer_list<Label> labels, const base::Histogram& h);

  const std::string& text() const noexcept { return text_; }
  std::string take() noexcept { return std::move(text_); }

 private:
  void line(std::string_view name, std::span<const Label> labels, std::string_view extraName,
            std::string_view extraValue, std::string_view value);

  std::string text_;
};

// A number as the format writes it: integers without a fraction, others with enough digits.
std::string metricValue(double value);

}  // namespace observe
