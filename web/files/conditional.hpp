#pragma once
// The preconditions of a request for a file (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range), evaluated in the order HTTP prescribes. Files carry no entity tag, only a modification time.

#include <ctime>
#include <optional>
#include <string_view>

#include "web/http/headers.hpp"

namespace web {

struct PreconditionResult {
  enum class Outcome {
    Proceed,             // answer as usual
    NotModified,         // 304
    PreconditionFailed,  // 412
  };
  Outcome outcome = Outcome::Proceed;
  bool honourRange = false;  // a Range header is present and If-Range, if any, holds
};

// Evaluates the preconditions of a request with `method` and `headers` for a resource that exists and was
// last modified at `lastModified` (whole seconds; empty when unknown).
PreconditionResult evaluatePreconditions(std::string_view method, const Headers& headers,
                                         std::optional<std::time_t> lastModified);

}  // namespace web
