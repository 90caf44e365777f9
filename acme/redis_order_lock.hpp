#pragma once
// The order lock of instances that share a Redis: one key holding the holder's random token, set only when
// it is not there (SET NX) with a time to live, renewed by a thread of its own while the holder works, and
// deleted only while it still holds the holder's token. A holder that dies leaves the key to expire; a
// store that can't be reached means the lock is not ours, so no instance orders without it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "acme/order_lock.hpp"
#include "acme/shared_store.hpp"
#include "acme/stop_signal.hpp"

namespace acme {

// How long the lock outlives a holder that stopped renewing it (a crash, a lost network): others wait this
// long at most before one of them may order.
inline constexpr std::chrono::milliseconds kOrderLockTimeToLive{60'000};
// How often the holder renews it: three chances before it would expire.
inline constexpr std::chrono::milliseconds kOrderLockRenewEvery{20'000};

struct OrderLockTiming {
  std::chrono::milliseconds timeToLive = kOrderLockTimeToLive;
  std::chrono::milliseconds renewEvery = kOrderLockRenewEvery;
};

class RedisOrderLock final : public OrderLock {
 public:
  explicit RedisOrderLock(std::shared_ptr<SharedStore> store, OrderLockTiming timing = {});
  // Releases the lock if it is held.
  ~RedisOrderLock() override;
  RedisOrderLock(const RedisOrderLock&) = delete;
  RedisOrderLock& operator=(const RedisOrderLock&) = delete;

  // Takes the key when no one holds it, or confirms (and renews) that it is still ours; false when another
  // holds it or the store can't be asked.
  bool tryAcquire() override;
  // Stops renewing and deletes the key if it still holds our token.
  void release() override;

  // Whether this instance believes it holds the lock. Thread-safe.
  bool held() const;

 private:
  bool renew();  // true while the key still holds our token
  void renewWhileHeld();
  void stopRenewing();

  const std::shared_ptr<SharedStore> store_;
  const OrderLockTiming timing_;
  const std::string key_;
  const std::string token_;  // random, so that no other instance (or an earlier life of this one) matches
  mutable std::mutex mutex_;
  bool held_ = false;  // by mutex_
  std::unique_ptr<StopSignal> renewStop_;
  std::thread renewer_;
};

}  // namespace acme
