#pragma once
// The narrow seam through which the server tells others about each answered request (an access log, metrics),
// without the session knowing what they do with it.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "web/http/request.hpp"

namespace web {

// One answered request, as the session saw it. Every view lives only for the call.
struct AnsweredRequest {
  const Request& request;       // method, target, version, headers, remote address
  int status = 0;               // the status sent
  std::uint64_t bodyBytes = 0;  // body bytes sent (none for HEAD, 304 and the like)
  // From the request's first byte received to its answer handed to the transport.
  std::chrono::nanoseconds duration{0};
  // The route table's pattern that answered ("/static/"), or what answered instead: "redirect", "none" (no
  // route), "bad_target".
  std::string_view route;
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // Called once per answered request on the worker's thread: must neither block nor throw.
  virtual void answered(const AnsweredRequest& answered) noexcept = 0;
};

}  // namespace web
