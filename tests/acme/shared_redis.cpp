/*
 * Points tests at a Redis process on loopback: the URL takes its port from the running process,
 * and the store's time limits stay under half a second.
 */
#include "shared_redis.hpp"

namespace acmetest {

using namespace std::chrono_literals;

net::RedisUrl urlOf(const testsupport::RedisProcess& redis) {
  net::RedisUrl url;
  url.host = "127.0.0.1";
  url.port = redis.port();
  return url;
}

std::shared_ptr<acme::SharedStore> sharedStoreOn(const testsupport::RedisProcess& redis) {
  acme::SharedStoreOptions options;
  options.connectTimeout = 300ms;
  options.commandTimeout = 300ms;
  options.retryInterval = 100ms;
  return std::make_shared<acme::SharedStore>(urlOf(redis), "shop.example", options);
}

}  // namespace acmetest
