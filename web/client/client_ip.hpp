#pragma once
// The client address key that the submission cooldown is counted under.

#include <string>

#include "web/client/trusted_proxies.hpp"
#include "web/http/request.hpp"

namespace web {

// The first rule that applies, where the two headers count only when the connection's peer is trusted:
// 1. the first X-Forwarded-For line, when non-empty: the text before its first comma, white space trimmed;
// 2. the first X-Real-IP line, when non-empty: white space trimmed;
// 3. the remote address up to its last colon (all of it when it has none), untrimmed, brackets kept.
std::string getClientIP(const web::Request& request, const TrustedProxies& trustedProxies);

}  // namespace web
