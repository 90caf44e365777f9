/*
 * Walks a comma-separated list one element at a time, cutting each from the front of the current
 * line and fetching the next matching header line when that runs out.
 */
#include "web/http/list_elements.hpp"

#include "base/ascii.hpp"

namespace web {

std::optional<std::string_view> ListElements::next() noexcept {
  for (;;) {
    // A loop, as a matching line may itself have an empty value.
    while (rest_.empty())
      if (!nextLine()) return std::nullopt;
    const std::size_t end = elementEnd();
    const std::string_view element = base::ascii::trimOws(rest_.substr(0, end));
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    if (!element.empty()) return element;
  }
}

bool ListElements::nextLine() noexcept {
  // Null when the walk covers a single value, which has no further lines.
  if (headers_ == nullptr) return false;
  const auto& fields = headers_->fields();
  while (nextField_ < fields.size()) {
    const Headers::Field& field = fields[nextField_++];
    if (equalsIgnoreCase(field.name, name_)) {
      rest_ = field.value;
      return true;
    }
  }
  return false;
}

std::size_t ListElements::elementEnd() const noexcept {
  if (quoted_ == QuotedCommas::split) return rest_.find(',');
  // Starting unquoted for each element is right because the previous one ended at a comma outside
  // quotes.
  bool quoted = false;
  for (std::size_t i = 0; i < rest_.size(); ++i) {
    if (rest_[i] == '"') quoted = !quoted;
    if (rest_[i] == ',' && !quoted) return i;
  }
  return std::string_view::npos;
}

bool hasListElements(const Headers& headers, std::string_view name) noexcept {
  ListElements elements(headers, name);
  return elements.next().has_value();
}

}  // namespace web
