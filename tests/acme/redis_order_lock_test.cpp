// The order lock in a real redis-server: one holder at a time, kept alive by its renewals, free again when
// its holder dies or releases it, never released by another, and never taken while the store is away.

#include "acme/redis_order_lock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shared_redis.hpp"
#include "support/log_capture.hpp"

namespace acme {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisProcess;

// Short enough that expiry is seen quickly, long enough for a busy machine to renew in time.
constexpr OrderLockTiming kQuick{.timeToLive = 1500ms, .renewEvery = 300ms};
const std::string kLockKey = "tarnwickholt:acme:shop.example:order-lock";

class RedisOrderLockTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RedisProcess::installed())
      GTEST_SKIP() << RedisProcess::binary() << " is not installed (scripts/install-deps.sh test)";
    ASSERT_TRUE(redis_.start());
  }
  std::unique_ptr<RedisOrderLock> lock() {
    return std::make_unique<RedisOrderLock>(acmetest::sharedStoreOn(redis_), kQuick);
  }

  testsupport::LogCapture log_;
  RedisProcess redis_;
};

TEST_F(RedisOrderLockTest, OneHolderAtATimeUntilItReleases) {
  auto first = lock(), second = lock();
  EXPECT_TRUE(first->tryAcquire());
  EXPECT_TRUE(first->tryAcquire());  // already held: still ours
  EXPECT_FALSE(second->tryAcquire());
  EXPECT_NE(redis_.ask("PTTL " + kLockKey), "-2");

  // The other's release leaves the key alone; the holder's frees it.
  second->release();
  EXPECT_FALSE(second->tryAcquire());
  first->release();
  EXPECT_EQ(redis_.ask("EXISTS " + kLockKey), "0");
  EXPECT_TRUE(second->tryAcquire());
  EXPECT_FALSE(first->tryAcquire());
}

TEST_F(RedisOrderLockTest, TheHolderRenewsItWhileItWorks) {
  auto holder = lock(), other = lock();
  ASSERT_TRUE(holder->tryAcquire());
  // Twice its time to live later it is still held: the renewals kept it.
  std::this_thread::sleep_for(2 * kQuick.timeToLive);
  EXPECT_TRUE(holder->held());
  EXPECT_FALSE(other->tryAcquire());
  EXPECT_TRUE(holder->tryAcquire());
}

TEST_F(RedisOrderLockTest, AHolderThatDiesLeavesItToExpire) {
  auto other = lock();
  // What a process that died holding it leaves: the key with its time to live, and nobody renewing it.
  ASSERT_EQ(
      redis_.ask("SET " + kLockKey + " someone-gone NX PX " + std::to_string(kQuick.timeToLive.count())),
      "OK");
  EXPECT_FALSE(other->tryAcquire());
  other->release();  // not its own: left alone
  EXPECT_EQ(redis_.ask("GET " + kLockKey), "someone-gone");
  auto until = std::chrono::steady_clock::now() + 10s;
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    taken = other->tryAcquire();
  }
  EXPECT_TRUE(taken);
}

TEST_F(RedisOrderLockTest, ALockTakenOverAfterExpiryIsNotReleasedByItsFormerHolder) {
  auto former = lock(), next = lock();
  ASSERT_TRUE(former->tryAcquire());
  // The former holder's renewals stop reaching the key (it is taken from under it, as after an expiry).
  ASSERT_EQ(redis_.ask("SET " + kLockKey + " the-next-one PX 60000"), "OK");
  former->release();
  EXPECT_EQ(redis_.ask("GET " + kLockKey), "the-next-one");
  EXPECT_FALSE(next->tryAcquire());
}

TEST_F(RedisOrderLockTest, AStoreThatIsAwayMeansNotOursAndIsLoggedOnce) {
  auto holder = lock();
  redis_.stop();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(holder->tryAcquire());
    std::this_thread::sleep_for(150ms);  // past the retry interval: each call tries the store again
  }
  EXPECT_EQ(log_.count("can't be used"), 1);
  ASSERT_TRUE(redis_.start());
  auto until = std::chrono::steady_clock::now() + 10s;
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    taken = holder->tryAcquire();
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(log_.count("answers again"), 1);
}

TEST_F(RedisOrderLockTest, AHungStoreIsNotWaitedForLong) {
  auto holder = lock();
  ASSERT_TRUE(holder->tryAcquire());
  holder->release();
  redis_.hang();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(holder->tryAcquire());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  redis_.wakeUp();
}

}  // namespace
}  // namespace acme
