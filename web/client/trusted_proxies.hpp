#pragma once
// The peers whose X-Forwarded-For and X-Real-IP headers are believed.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.hpp"

namespace web {

// The loopback and private networks, where a reverse proxy in front of this server usually sits.
inline constexpr std::string_view kDefaultTrustedProxies =
    "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts no peer
  explicit TrustedProxies(std::vector<base::IpRange> ranges) : ranges_(std::move(ranges)) {}

  // Whether the peer `host` (an address without brackets or port; an IPv6 zone such as "%eth0" is ignored)
  // lies in one of the ranges. An IPv4-mapped IPv6 peer compares as its IPv4 address. A host that is not an
  // address is never trusted. Thread-safe.
  bool trusts(std::string_view host) const;
  // Whether `address` lies in one of the ranges. Thread-safe.
  bool trusts(const base::IpAddress& address) const noexcept;
  // Whether no peer is trusted.
  bool empty() const noexcept { return ranges_.empty(); }
  // Whether a range holds every address of a family (0.0.0.0/0 or ::/0): any peer of it could name itself
  // whatever client it likes.
  bool trustsAnyAddress() const noexcept;

 private:
  std::vector<base::IpRange> ranges_;
};

// A comma-separated list of IP addresses and CIDR ranges, with spaces around the entries allowed and empty
// entries skipped; "none" trusts no peer. A malformed entry gives an error naming it.
std::expected<TrustedProxies, std::string> parseTrustedProxies(std::string_view list);

}  // namespace web
