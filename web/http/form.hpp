#pragma once
// Form values of a request: the URL's query and a URL-encoded body.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/request.hpp"
#include "web/http/task.hpp"

namespace web {

// The largest URL-encoded body that parseForm reads.
inline constexpr std::size_t maxFormBodyBytes = 10 << 20;

// Field names and values in the order they were given; a name may occur more than once.
class FormValues {
 public:
  // The first value given for `name`; "" when there is none.
  std::string_view first(std::string_view name) const noexcept;
  // Appends a value for `name` after those already given.
  void add(std::string name, std::string value);
  bool has(std::string_view name) const noexcept;
  // Appends every value of `other`, after those already given.
  void append(FormValues other);

  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The pairs of "a=1&b=x+y%21" with their escapes undone ("+" is a space); empty pairs are skipped and a pair
// without "=" has the empty value. Fails for a pair holding a semicolon or a "%" not followed by two hex
// digits.
std::expected<FormValues, std::string> parseUrlEncoded(std::string_view text);

// The values of the request's URL-encoded body (when its Content-Type is application/x-www-form-urlencoded,
// any case, parameters ignored) followed by those of its query, so that a body value comes first. Any other
// body, multipart included, and a request without a Content-Type (or with an empty one) give no body values
// and are not read.
// Fails for a malformed Content-Type, a body that can't be read to its end or is longer than
// maxFormBodyBytes, or a malformed body or query. `request` must outlive the task.
Task<std::expected<FormValues, std::string>> parseForm(const Request& request);

}  // namespace web
