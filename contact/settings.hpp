#pragma once
// The contact form's own settings: whose forwarding headers name the client, and where the cooldown is kept.
// Read at start with every other setting (settings.hpp at the root of the tree).

#include <optional>

#include "contact/redis_cooldown_store.hpp"
#include "web/client/trusted_proxies.hpp"

namespace contact {

struct ContactSettings {
  web::TrustedProxies trustedProxies;
  std::optional<RedisAddress> cooldownStore = {};  // none: the in-process table
};

}  // namespace contact
