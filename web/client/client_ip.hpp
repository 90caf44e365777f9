#pragma once
// The client address key that the submission cooldown is counted under: who the client is, behind the
// reverse proxies we trust.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/client/trusted_proxies.hpp"
#include "web/http/request.hpp"

namespace web {

// Which header a trusted proxy names the client in, as the proxy in front is configured to send it. Only
// that header is read: a proxy that sets one passes the other through as the visitor wrote it.
enum class ClientAddressHeader { XForwardedFor, XRealIp };

// "x-forwarded-for" or "x-real-ip" (any case); an error naming the value otherwise.
std::expected<ClientAddressHeader, std::string> parseClientAddressHeader(std::string_view text);

// The client's address in canonical text (base::formatIpAddress: IPv4 dotted, IPv6 as RFC 5952 writes it, an
// IPv4-mapped IPv6 address as IPv4, an IPv6 zone dropped), so a key is never longer than
// base::kMaxIpAddressText. The proxy header counts only when the connection's peer is a trusted proxy:
// - XForwardedFor: all its lines read as one list, walked from the right; each element that is a trusted
//   proxy is skipped and the first that is not is the client; when every element is trusted, the leftmost.
//   The walk stops at an element that is not an address (a proxy's "unknown", an obfuscated name, nothing):
//   then the nearest trusted hop counts (the last element skipped, or the peer), never what lies further
//   left.
// - XRealIp: the first X-Real-IP line, when it holds an address; else the peer.
// An element is trimmed of white space (base::trimSpace) and may be an address, an IPv6 address in
// brackets, or either with a port ("192.0.2.1:80", "[2001:db8::1]:80"). Without trust, or without the
// header, the peer's own address. A peer that is not an IP address at all (never the case on a TCP
// connection) is given as the remote address up to its last colon, unchanged.
std::string getClientIP(const web::Request& request, const TrustedProxies& trustedProxies,
                        ClientAddressHeader header = ClientAddressHeader::XForwardedFor);

// getClientIP from the parts of a request: the remote address ("host:port", an IPv6 host in brackets), the
// values of the X-Forwarded-For lines in order, and the first X-Real-IP value. Takes any bytes.
std::string clientAddress(std::string_view remoteAddr, std::span<const std::string_view> forwardedFor,
                          std::optional<std::string_view> realIp, const TrustedProxies& trustedProxies,
                          ClientAddressHeader header = ClientAddressHeader::XForwardedFor);

// The network a client's key stands for: an IPv6 address in canonical text cut to its first `ipv6Prefix`
// bits (the rest zero, so every host of one /64 gives "2001:db8:1:2::"); an IPv4 address, or any other text,
// unchanged. Every IPv6 host is given a whole network, so counting its single addresses would let it pose
// as countless clients.
std::string networkKey(std::string_view clientAddress, unsigned ipv6Prefix);

}  // namespace web
