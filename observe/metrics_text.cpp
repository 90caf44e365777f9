/*
 * Builds a metrics scrape by appending to one string: a family's HELP and TYPE lines, then its
 * samples. Samples, including the ones a histogram expands into, pass through line(), which takes
 * numbers already turned into text by metricValue or std::to_string. Callers write a family's
 * header before its samples, since nothing here checks or reorders them.
 */
#include "observe/metrics_text.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace observe {

namespace {

// A raw quote would close the label value early and a raw line feed would cut the sample line in
// two, so both are escaped; the backslash is doubled to keep the escapes unambiguous.
void appendLabelValue(std::string& text, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '"') {
      text += "\\\"";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
}

}  // namespace

std::string metricValue(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[40];
  // A whole number of this size is exact in a double and fits the buffer. 1234567890 comes out in
  // full here, where %.9g would give 1.23456789e+09; 0.025 takes the other branch and stays 0.025.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += help;
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::line(std::string_view name, std::span<const Label> labels, std::string_view extraName,
                       std::string_view extraValue, std::string_view value) {
  text_ += name;
  if (!labels.empty() || !extraName.empty()) {
    text_ += '{';
    // Empty until a label has been written, so neither the first label nor an extra label standing
    // alone gets a leading comma.
    const char* separator = "";
    for (const auto& [key, labelValue] : labels) {
      text_ += separator;
      text_ += key;
      text_ += "=\"";
      appendLabelValue(text_, labelValue);
      text_ += '"';
      separator = ",";
    }
    if (!extraName.empty()) {
      text_ += separator;
      text_ += extraName;
      text_ += "=\"";
      // Not escaped: the histogram code passes only bounds formatted by metricValue or "+Inf",
      // which hold nothing to escape.
      text_ += extraValue;
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

void MetricsText::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  line(name, std::span<const Label>(labels.begin(), labels.size()), {}, {}, metricValue(value));
}

void MetricsText::sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  line(name, std::span<const Label>(labels.begin(), labels.size()), {}, {}, std::to_string(value));
}

// `counts` must have bounds.size() + 1 entries, as the last is read without a check. Bounds {1, 5}
// with counts {2, 3, 4} give buckets 2 and 5, then 9 for both +Inf and _count.
void MetricsText::histogram(std::string_view name, std::initializer_list<Label> labels,
                            std::span<const double> bounds, std::span<const std::uint64_t> counts,
                            double sum) {
  std::span<const Label> own(labels.begin(), labels.size());
  std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    cumulative += counts[i];
    line(bucket, own, "le", metricValue(bounds[i]), std::to_string(cumulative));
  }
  cumulative += counts[bounds.size()];
  line(bucket, own, "le", "+Inf", std::to_string(cumulative));
  line(std::string(name) + "_sum", own, {}, {}, metricValue(sum));
  line(std::string(name) + "_count", own, {}, {}, std::to_string(cumulative));
}

void MetricsText::histogram(std::string_view name, std::initializer_list<Label> labels,
                            const base::Histogram& h) {
  std::vector<double> bounds(h.bounds());
  std::vector<std::uint64_t> counts(h.bounds() + 1);
  for (std::size_t i = 0; i < h.bounds(); ++i) bounds[i] = h.bound(i);
  for (std::size_t i = 0; i <= h.bounds(); ++i) counts[i] = h.count(i);
  histogram(name, labels, bounds, counts, h.sum());
}

}  // namespace observe
