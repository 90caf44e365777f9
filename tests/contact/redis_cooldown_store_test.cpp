// The cooldown shared through Redis, against a real redis-server that each test starts on loopback, stops,
// hangs and starts again: keys with their time to live, two instances sharing one cooldown, the fall-back to
// the in-process table (logged once each way) while the store is gone, outcomes written once it is back, the
// check at start (passwords, users, databases, TLS), and callers never held by a hung store.

#include "contact/redis_cooldown_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contact/submission_table.hpp"
#include "support/log_capture.hpp"
#include "support/redis_process.hpp"
#include "support/run_task.hpp"
#include "web/server/tls_support.hpp"

namespace contact {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisProcess;

bool reserve(CooldownStore& store, const std::string& key) {
  return testsupport::runToEnd(store.reserve(key));
}

net::RedisUrl urlOf(const RedisProcess& redis, int database = 0) {
  net::RedisUrl url;
  url.host = "127.0.0.1";
  url.port = redis.port();
  url.database = database;
  return url;
}

RedisStoreOptions quick() {
  RedisStoreOptions options;
  options.connect = 300ms;
  options.command = 200ms;
  options.retry = 100ms;
  return options;
}

class RedisCooldownStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RedisProcess::installed())
      GTEST_SKIP() << RedisProcess::binary() << " is not installed (scripts/install-deps.sh test)";
    ASSERT_TRUE(redis_.start());
  }
  net::RedisUrl address() const { return urlOf(redis_); }

  testsupport::LogCapture log_;
  RedisProcess redis_;
};

TEST_F(RedisCooldownStoreTest, ReservationAndSuccessAreKeysWithATimeToLive) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  ASSERT_TRUE(reserve(store, "192.0.2.7"));
  EXPECT_FALSE(reserve(store, "192.0.2.7"));
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:192.0.2.7"), "pending");
  long pendingTtl = std::stol(redis_.ask("PTTL tarnwickholt:cooldown:192.0.2.7"));
  EXPECT_GT(pendingTtl, 100'000);
  EXPECT_LE(pendingTtl, 120'000);

  store.release("192.0.2.7");  // a failed send: free again at once
  ASSERT_TRUE(store.waitUntilWritten(5s));
  EXPECT_EQ(redis_.ask("EXISTS tarnwickholt:cooldown:192.0.2.7"), "0");
  ASSERT_TRUE(reserve(store, "192.0.2.7"));
  store.recordSuccess("192.0.2.7");
  ASSERT_TRUE(store.waitUntilWritten(5s));
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:192.0.2.7"), "done");
  long doneTtl = std::stol(redis_.ask("PTTL tarnwickholt:cooldown:192.0.2.7"));
  EXPECT_GT(doneTtl, 290'000);
  EXPECT_LE(doneTtl, 300'000);
  store.release("192.0.2.7");  // leaves a success alone
  ASSERT_TRUE(store.waitUntilWritten(5s));
  EXPECT_FALSE(reserve(store, "192.0.2.7"));
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:192.0.2.7"), "done");

  // The success is held in the process as well, against the time the store is away; nothing else is.
  EXPECT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RedisCooldownStoreTest, TwoInstancesShareOneCooldown) {
  SubmissionTable firstTable, secondTable;
  RedisCooldownStore first(address(), firstTable, quick()), second(address(), secondTable, quick());
  ASSERT_TRUE(reserve(first, "2001:db8::1"));
  EXPECT_FALSE(reserve(second, "2001:db8::1"));  // on its way through the other instance
  first.recordSuccess("2001:db8::1");
  ASSERT_TRUE(first.waitUntilWritten(5s));
  EXPECT_FALSE(reserve(second, "2001:db8::1"));
  EXPECT_TRUE(reserve(second, "2001:db8::2"));
}

TEST_F(RedisCooldownStoreTest, ManyThreadsGetOneReservationPerKey) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) granted += reserve(store, std::string("key ").append(std::to_string(i)));
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 50);
  EXPECT_FALSE(store.fallingBack());
}

TEST_F(RedisCooldownStoreTest, FallsBackWhileTheStoreIsGoneAndReturnsWhenItIsBack) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  ASSERT_TRUE(reserve(store, "a"));

  redis_.stop();
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(reserve(store, "b"));  // the in-process table takes over
  EXPECT_FALSE(reserve(store, "b"));
  store.recordSuccess("b");
  EXPECT_TRUE(fallback.coolingDown("b"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);  // each call bounded by the time limits
  EXPECT_TRUE(store.fallingBack());
  EXPECT_EQ(log_.count("can't be reached"), 1);

  ASSERT_TRUE(redis_.start());         // empty again: it keeps nothing on disk
  std::this_thread::sleep_for(150ms);  // past the retry interval
  EXPECT_TRUE(reserve(store, "c"));
  EXPECT_FALSE(store.fallingBack());
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:c"), "pending");
  // The success noted while the store was gone reaches it too, for the other instances.
  ASSERT_TRUE(store.waitUntilWritten(5s));
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:b"), "done");
  EXPECT_EQ(log_.count("reached again"), 1);
  EXPECT_EQ(log_.count("can't be reached"), 1);
  EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(RedisCooldownStoreTest, AConnectionTheStoreClosedIsMadeAgainWithoutFallingBack) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  // Enough reservations at once that each of the store's threads holds a connection.
  std::vector<std::future<bool>> started;
  for (int i = 0; i < 8; ++i)
    started.push_back(testsupport::start(store.reserve(std::string("k").append(std::to_string(i)))));
  for (auto& one : started) EXPECT_TRUE(one.get());
  redis_.stop();
  ASSERT_TRUE(redis_.start());
  // Every kept connection is stale; the next call on each makes a new one and goes through.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(reserve(store, std::string("again-").append(std::to_string(i))));
  EXPECT_FALSE(store.fallingBack());
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:again-7"), "pending");
  EXPECT_TRUE(log_.lines().empty());
}

TEST(RedisCooldownStore, AStoreThatNeverAnsweredFallsBackAtOnce) {
  testsupport::LogCapture log;
  SubmissionTable fallback;
  net::RedisUrl url;
  url.host = "127.0.0.1";
  url.port = testsupport::freeLoopbackPort();
  RedisStoreOptions options = quick();
  options.retry = 1s;
  RedisCooldownStore store(url, fallback, options);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(reserve(store, std::to_string(i) + ".k"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // one failed try, then the table until the retry
  EXPECT_EQ(fallback.size(), 20u);
  EXPECT_EQ(log.count("can't be reached"), 1);
}

// A store that stops answering (SIGSTOP) holds none of its callers: a reservation is answered on the store's
// thread and then by the in-process table, and the outcomes return at once.
TEST_F(RedisCooldownStoreTest, AHungStoreHoldsNoCaller) {
  SubmissionTable fallback;
  RedisStoreOptions options = quick();
  options.command = 1500ms;  // long, so that a caller held by it would show
  RedisCooldownStore store(address(), fallback, options);
  ASSERT_TRUE(reserve(store, "warm"));  // a connection is open
  redis_.hang();
  auto began = std::chrono::steady_clock::now();
  std::future<bool> reserving = testsupport::start(store.reserve("192.0.2.9"));
  store.recordSuccess("warm");
  store.release("192.0.2.10");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(reserving.wait_for(0s), std::future_status::timeout);  // waits on the store's thread, not here
  ASSERT_EQ(reserving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reserving.get());
  EXPECT_TRUE(store.fallingBack());
  EXPECT_TRUE(fallback.coolingDown("192.0.2.9"));
  redis_.wakeUp();
}

// The store fails between a submission's reservation and its outcome: once it answers again, the outcome is
// written as it would have been, so every instance gives the client the whole cooldown (or none).
TEST_F(RedisCooldownStoreTest, AnOutcomeTheStoreMissedIsWrittenWhenItIsBack) {
  struct Case {
    std::string name;
    bool sent;
    std::string expected;  // the key's value afterwards
  };
  const std::vector<Case> cases = {{"sent", true, "done"}, {"not sent", false, "(nil)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmissionTable fallback;
    RedisCooldownStore store(address(), fallback, quick());
    std::string key = std::string("198.51.100.").append(std::to_string(c.sent));
    ASSERT_TRUE(reserve(store, key));
    redis_.hang();
    auto ended = std::chrono::steady_clock::now();
    if (c.sent) {
      store.recordSuccess(key);
    } else {
      store.release(key);
    }
    EXPECT_FALSE(store.waitUntilWritten(600ms));  // tried, timed out, waiting for the store
    EXPECT_TRUE(store.fallingBack());
    redis_.wakeUp();
    ASSERT_TRUE(store.waitUntilWritten(10s));
    EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:" + key), c.expected);
    if (c.sent) {
      // The cooldown runs from the success, not from when the store heard of it.
      auto since =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
      long ttl = std::stol(redis_.ask("PTTL tarnwickholt:cooldown:" + key));
      EXPECT_LE(ttl, 300'000 - since.count() + 1000);
      EXPECT_GT(ttl, 300'000 - since.count() - 5'000);
      SubmissionTable otherTable;
      RedisCooldownStore other(address(), otherTable, quick());
      EXPECT_FALSE(reserve(other, key));
    }
  }
}

// What the store answers at start: the start stops for a refusal, with the store's own words, and goes on
// with the in-process table when the store is out of reach.
TEST(RedisCooldownStoreCheck, RefusalsStopTheStartAndAnUnreachableStoreFallsBack) {
  if (!RedisProcess::installed()) GTEST_SKIP() << RedisProcess::binary() << " is not installed";
  RedisProcess redis({"--user", "site", "on", ">site-pass", "~tarnwickholt:*", "+@all"}, "s3cret");
  ASSERT_TRUE(redis.start());
  struct Case {
    std::string name;
    std::string user, password;
    int database;
    bool reachable;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"right password", "", "s3cret", 0, true, ""},
      {"wrong password", "", "wrong", 0, true, "AUTH: WRONGPASS"},
      {"no password", "", "", 0, true, "PING: NOAUTH"},
      {"user and its password", "site", "site-pass", 0, true, ""},
      {"user with another's password", "site", "s3cret", 0, true, "AUTH: WRONGPASS"},
      {"database in range", "", "s3cret", 15, true, ""},
      {"database out of range", "", "s3cret", 16, true, "SELECT 16: ERR DB index is out of range"},
      {"unreachable", "", "s3cret", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    SubmissionTable fallback;
    net::RedisUrl url = urlOf(redis, c.database);
    url.user = c.user;
    url.password = c.password;
    if (!c.reachable) url.port = testsupport::freeLoopbackPort();
    RedisCooldownStore store(url, fallback, quick());
    std::expected<void, std::string> checked = store.check();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
      if (!c.password.empty()) {
        EXPECT_EQ(checked.error().find(c.password), std::string::npos) << checked.error();
      }
      continue;
    }
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(store.fallingBack(), !c.reachable);
    EXPECT_EQ(log.count("can't be reached"), c.reachable ? 0 : 1);
    if (!c.reachable) continue;
    // Accepted: the keys land in the URL's database, as the URL's user.
    ASSERT_TRUE(reserve(store, "203.0.113.1"));
    EXPECT_EQ(redis.ask("GET tarnwickholt:cooldown:203.0.113.1", c.database), "pending");
    EXPECT_TRUE(log.lines().empty());
    redis.ask("DEL tarnwickholt:cooldown:203.0.113.1", c.database);
  }
}

// rediss://: TLS, with the store's certificate checked for the host it is reached at.
TEST(RedisCooldownStoreTls, TheStoresCertificateIsChecked) {
  if (!RedisProcess::installed()) GTEST_SKIP() << RedisProcess::binary() << " is not installed";
  tlstest::TestPki pki;
  tlstest::CertificateFiles files = pki.issue("redis");
  int tlsPort = testsupport::freeLoopbackPort();
  RedisProcess redis({"--tls-port", std::to_string(tlsPort), "--tls-cert-file", files.certificate.string(),
                      "--tls-key-file", files.key.string(), "--tls-ca-cert-file", pki.caFile().string(),
                      "--tls-auth-clients", "no", "--bind", "127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(redis.start());
  struct Case {
    std::string name;
    std::string host;
    int port;
    bool tls;
    bool trustTheCa;
    std::string refusal;  // empty: accepted, or out of reach
    bool reachable = true;
  };
  const std::vector<Case> cases = {
      {"trusted", "127.0.0.1", tlsPort, true, true, ""},
      {"trusted, by name", "localhost", tlsPort, true, true, ""},
      {"system roots only", "127.0.0.1", tlsPort, true, false, "certificate was refused"},
      // Issued for 127.0.0.1 and localhost alone.
      {"another address", "127.0.0.2", tlsPort, true, true, "certificate was refused"},
      // The plain port closes the connection on the TLS greeting: no different from a store gone away.
      {"TLS to the plain port", "127.0.0.1", redis.port(), true, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    SubmissionTable fallback;
    net::RedisUrl url;
    url.tls = c.tls;
    url.host = c.host;
    url.port = c.port;
    RedisStoreOptions options = quick();
    options.connect = 2s;  // a TLS handshake on a busy machine
    options.command = 2s;
    if (c.trustTheCa) options.extraCaFile = pki.caFile().string();
    RedisCooldownStore store(url, fallback, options);
    std::expected<void, std::string> checked = store.check();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
      continue;
    }
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(store.fallingBack(), !c.reachable);
    if (!c.reachable) {
      EXPECT_EQ(log.count("TLS handshake"), 1) << log.lines().front();
      continue;
    }
    ASSERT_TRUE(reserve(store, "203.0.113.2"));
    EXPECT_EQ(redis.ask("GET tarnwickholt:cooldown:203.0.113.2"), "pending");
    redis.ask("DEL tarnwickholt:cooldown:203.0.113.2");
  }
}

}  // namespace
}  // namespace contact
