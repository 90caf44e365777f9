#pragma once
// A redis-server of the test's own and the shared store on it, for the tests of what instances share.

#include <memory>

#include "acme/shared_store.hpp"
#include "support/redis_process.hpp"

namespace acmetest {

// The address of `redis` on loopback.
net::RedisUrl urlOf(const testsupport::RedisProcess& redis);

// A shared store on `redis` for the site "shop.example", with short limits so that a test of a store that
// is away doesn't wait long.
std::shared_ptr<acme::SharedStore> sharedStoreOn(const testsupport::RedisProcess& redis);

}  // namespace acmetest
