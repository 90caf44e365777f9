#pragma once
// Splitting a request target into its path and query.

#include "web/http/request.hpp"

namespace web {

// Fills `request.rawPath`, `request.rawQuery` and `request.path` from `request.target` (origin form
// "/a%20b?q", absolute form "http://host/a?q" whose empty path counts as "/", or "*"). False for a target
// that can't be split (empty, or in authority form) or whose path holds a malformed percent-escape; the
// caller answers 400.
bool splitTarget(Request& request);

}  // namespace web
