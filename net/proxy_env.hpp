#pragma once
// The proxy for the chat call, worked out from the standard proxy variables as users know them and handed to
// the HTTP client explicitly (the client's own reading of them differs).

#include <functional>
#include <string>
#include <string_view>

#include "net/http_url.hpp"

namespace net {

// Gives an environment variable's value, or "" when it is unset (an empty value counts as unset).
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment. Thread-safe as long as nobody changes the environment.
std::string processEnv(std::string_view name);

// The proxy to reach `target` through, or "" to go direct:
// - localhost (and names under .localhost) and loopback addresses are always reached directly;
// - an https address uses HTTPS_PROXY (else https_proxy), an http address HTTP_PROXY (else http_proxy);
// - NO_PROXY (else no_proxy) lists what is reached directly, separated by commas: "*" for everything, host
//   names that also cover their subdomains (a leading "." or "*." changes nothing), IP addresses, CIDR
//   ranges, each name or address optionally with ":port" (an IPv6 address then in brackets) to bypass only
//   that port.
std::string proxyFor(const HttpUrl& target, const EnvLookup& env);

}  // namespace net
