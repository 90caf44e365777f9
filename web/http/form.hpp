#pragma once
// Form values of a request: the URL's query and a URL-encoded body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "web/http/request.hpp"

namespace web {

// The largest URL-encoded body that parseForm reads.
inline constexpr std::size_t kMaxFormBodyBytes = 10 << 20;

// The first value given for each of a few field names chosen in advance; every other field is checked for
// well-formedness and then dropped, so a form of millions of pairs costs no memory beyond its text.
class FormValues {
 public:
  // Keeps the fields named in `wanted` (a handful: each pair is compared with every name still missing).
  explicit FormValues(std::span<const std::string_view> wanted);

  // The first value given for `name`; "" when there is none or `name` wasn't asked for.
  std::string_view first(std::string_view name) const noexcept;
  // Whether a value (perhaps empty) was given for `name`, which was asked for.
  bool has(std::string_view name) const noexcept;

  // Takes the pairs of "a=1&b=x+y%21", their escapes undone ("+" is a space), after those taken already:
  // a field keeps the first value given for it. Empty pairs are skipped and a pair without "=" has the
  // empty value. Fails at the first pair, wanted or not, that holds a semicolon or a "%" not followed by two
  // hex digits; the pairs before it are kept.
  std::expected<void, std::string> addUrlEncoded(std::string_view text);

 private:
  struct Field {
    std::string name;
    std::string value;
    bool given = false;
  };
  const Field* find(std::string_view name) const noexcept;
  // Keeps the value of `pair` (well-formed, its first "=" at `equals`) when its name is a missing field.
  void takeIfWanted(std::string_view pair, std::size_t equals, bool encodedName);

  std::vector<Field> fields_;
  std::size_t missing_ = 0;  // fields without a value yet
  // The range of wanted names' lengths: a pair whose raw name is shorter, or longer (more than three times
  // longer when it holds escapes), can't be one and is passed over.
  std::size_t shortestName_ = 0;
  std::size_t longestName_ = 0;
  // Bit n: a wanted name is n bytes long (every bit: one is 64 or longer).
  std::uint64_t plainNameLengths_ = 0;
  // Room for an escaped name undone, as long as the longest wanted one.
  std::string nameBuffer_;
};

// The fields named in `wanted`, taken from URL-encoded `text` (see FormValues::addUrlEncoded).
std::expected<FormValues, std::string> parseUrlEncoded(std::string_view text,
                                                       std::span<const std::string_view> wanted);

// The fields named in `wanted`, taken from the request's URL-encoded body (when its Content-Type is
// application/x-www-form-urlencoded, any case, parameters ignored) and then from its query, so that a body
// value comes first. Any other body, multipart included, and a request without a Content-Type (or with an
// empty one) give no body values and are not read.
// Fails for a malformed Content-Type, a body that can't be read to its end or is longer than
// `maxBodyBytes` (kMaxFormBodyBytes unless a form knows its own bound), or a malformed body or query.
// `request` and the names in `wanted` must outlive the task.
Task<std::expected<FormValues, std::string>> parseForm(const Request& request,
                                                       std::span<const std::string_view> wanted,
                                                       std::size_t maxBodyBytes = kMaxFormBodyBytes);

}  // namespace web
