#pragma once
// The client address key that the submission cooldown is counted under: who the client is, behind the
// reverse proxies we trust.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/client/trusted_proxies.hpp"
#include "web/http/request.hpp"

namespace web {

// The client's address in canonical text (base::formatIpAddress: IPv4 dotted, IPv6 as RFC 5952 writes it, an
// IPv4-mapped IPv6 address as IPv4, an IPv6 zone dropped), so a key is never longer than
// base::kMaxIpAddressText. The proxy headers count only when the connection's peer is a trusted proxy:
// 1. X-Forwarded-For, all its lines read as one list: walking from the right, each element that is a trusted
//    proxy is skipped and the first that is not is the client; when every element is trusted, the leftmost.
//    An element that is not an IP address (plain, or an IPv6 address in brackets) is skipped.
// 2. Else, when X-Forwarded-For gave no address: the first X-Real-IP line, when it holds an IP address.
// 3. Else the peer's own address. A peer that is not an IP address at all (never the case on a TCP
//    connection) is given as the remote address up to its last colon, unchanged.
std::string getClientIP(const web::Request& request, const TrustedProxies& trustedProxies);

// getClientIP from the parts of a request: the remote address ("host:port", an IPv6 host in brackets), the
// values of the X-Forwarded-For lines in order, and the first X-Real-IP value. Takes any bytes.
std::string clientAddress(std::string_view remoteAddr, std::span<const std::string_view> forwardedFor,
                          std::optional<std::string_view> realIp, const TrustedProxies& trustedProxies);

}  // namespace web
