#pragma once
// The contact form's own settings: whose forwarding headers name the client, how clients are counted, and
// where the cooldown is kept.
// Read at start with every other setting (settings.hpp at the root of the tree).

#include <optional>

#include "net/redis_url.hpp"
#include "web/client/client_ip.hpp"
#include "web/client/trusted_proxies.hpp"

namespace contact {

// IPv6 clients are counted by network: a /64 is what one subscriber or host is given at the least.
inline constexpr unsigned kDefaultCooldownIpv6Prefix = 64;
// A /48 is the largest network a single site is usually given; anything wider would lump strangers together.
inline constexpr unsigned kMinCooldownIpv6Prefix = 48;
inline constexpr unsigned kMaxCooldownIpv6Prefix = 128;

struct ContactSettings {
  web::TrustedProxies trustedProxies;
  // The one header a trusted proxy names the client in.
  web::ClientAddressHeader clientAddressHeader = web::ClientAddressHeader::XForwardedFor;
  // The leading bits of an IPv6 client's address that its key keeps.
  unsigned cooldownIpv6Prefix = kDefaultCooldownIpv6Prefix;
  std::optional<net::RedisUrl> cooldownStore = {};  // none: the in-process table
};

}  // namespace contact
