#pragma once
// The preconditions of a request for a file (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range), evaluated in the order of RFC 9110 §13.2.2, against the file's entity tag and modification time.

#include <ctime>
#include <optional>
#include <string_view>

#include "web/http/headers.hpp"

namespace web {

// What the answer would carry to validate it by.
struct Validators {
  std::string_view entityTag;               // with its quotes ("\"1a-5f\""), strong; empty when there is none
  std::optional<std::time_t> lastModified;  // whole seconds; empty when unknown
};

struct PreconditionResult {
  enum class Outcome {
    Proceed,             // answer as usual
    NotModified,         // 304
    PreconditionFailed,  // 412
  };
  Outcome outcome = Outcome::Proceed;
  bool honourRange = false;  // a Range header is present and If-Range, if any, holds
};

// How two entity tags are compared (RFC 9110 §8.8.3.2): strongly, both strong and the same; weakly, the
// same opaque tag whether or not either is marked weak ("W/").
enum class TagComparison { strong, weak };

// Whether the field value `list` (entity tags separated by commas, or "*") holds a tag that matches `tag` (a
// strong tag with its quotes) by `comparison`; "*" matches any existing representation. A malformed list
// matches nothing from the first bad element on. Works on any bytes.
bool entityTagListMatches(std::string_view list, std::string_view tag, TagComparison comparison) noexcept;

// Evaluates the preconditions of a request with `method` and `headers` for a resource that exists and has
// `validators`. Every line of If-Match and of If-None-Match counts, the lines of each taken as one list.
PreconditionResult evaluatePreconditions(std::string_view method, const Headers& headers,
                                         const Validators& validators);

}  // namespace web
