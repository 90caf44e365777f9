#include "acme/redis_order_lock.hpp"

#include <random>
#include <utility>

#include "base/logger.hpp"

namespace acme {
namespace {

// Renews the key only while it holds our token (KEYS[1] the lock, ARGV[1] the token, ARGV[2] the time to
// live in ms): a lock that expired and went to another instance stays theirs.
constexpr std::string_view kRenewScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) "
    "else return 0 end";
// Deletes the key only while it holds our token.
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

std::string randomToken() {
  std::random_device random;
  std::string token;
  constexpr std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += digits[random() % 16];
  return token;
}

}  // namespace

RedisOrderLock::RedisOrderLock(std::shared_ptr<SharedStore> store, OrderLockTiming timing)
    : store_(std::move(store)), timing_(timing), key_(store_->key("order-lock")), token_(randomToken()) {}

RedisOrderLock::~RedisOrderLock() { release(); }

bool RedisOrderLock::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool RedisOrderLock::renew() {
  std::string ttl = std::to_string(timing_.timeToLive.count());
  auto reply = store_->command({"EVAL", kRenewScript, "1", key_, token_, ttl});
  return reply && reply->type == net::RedisReply::Type::Integer && reply->integer == 1;
}

bool RedisOrderLock::tryAcquire() {
  if (held() && renew()) return true;
  stopRenewing();  // a renewer that found the key gone has ended: joined here
  std::string ttl = std::to_string(timing_.timeToLive.count());
  auto reply = store_->command({"SET", key_, token_, "NX", "PX", ttl});
  if (!reply || reply->type != net::RedisReply::Type::Status) return false;  // nil: another holds it
  {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  renewStop_ = std::make_unique<StopSignal>();
  renewer_ = std::thread([this] { renewWhileHeld(); });
  return true;
}

void RedisOrderLock::renewWhileHeld() {
  while (renewStop_->sleepFor(timing_.renewEvery)) {
    if (renew()) continue;
    // Either the store is away (logged by it) or the key is no longer ours: the order under way goes on,
    // and the next attempt asks for the lock anew.
    if (store_->reachable())
      base::log(base::LogLevel::Warn, "acme: the order lock expired while this instance held it");
    std::lock_guard lock(mutex_);
    held_ = false;
    return;
  }
}

void RedisOrderLock::stopRenewing() {
  if (renewStop_) renewStop_->stop();
  if (renewer_.joinable()) renewer_.join();
  renewStop_.reset();
  std::lock_guard lock(mutex_);
  held_ = false;
}

void RedisOrderLock::release() {
  bool wasHeld = renewer_.joinable() || held();
  stopRenewing();
  if (wasHeld) (void)store_->command({"EVAL", kReleaseScript, "1", key_, token_});
}

}  // namespace acme
