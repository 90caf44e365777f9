#pragma once
// Which proxy an outgoing call goes through, by the rules users know from the standard proxy variables, and
// handed to the HTTP client explicitly (the client's own reading of the variables differs).

#include <string>

#include "net/http_url.hpp"

namespace net {

// The proxies as the standard variables give them (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, or their lower-case
// forms); "" for none.
struct ProxySettings {
  std::string https = {};    // the proxy for https addresses
  std::string http = {};     // the proxy for http addresses
  std::string noProxy = {};  // what is reached directly, as a NO_PROXY list
};

// The proxy to reach `target` through, or "" to go direct:
// - localhost (and names under .localhost) and loopback addresses are always reached directly;
// - an https address uses the https proxy, an http address the http one;
// - the NO_PROXY list names what is reached directly, separated by commas: "*" for everything, host names
//   that also cover their subdomains (a leading "." or "*." changes nothing), IP addresses, CIDR ranges,
//   each name or address optionally with ":port" (an IPv6 address then in brackets) to bypass only that port.
std::string proxyFor(const HttpUrl& target, const ProxySettings& proxies);

}  // namespace net
