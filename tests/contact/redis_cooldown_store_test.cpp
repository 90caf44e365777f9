// The cooldown shared through Redis, against a real redis-server that each test starts on loopback, stops and
// starts again: keys with their time to live, two instances sharing one cooldown, and the fall-back to the
// in-process table (logged once each way) while the store is gone.

#include "contact/redis_cooldown_store.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contact/submission_table.hpp"
#include "support/log_capture.hpp"

namespace contact {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedisServer = "/usr/bin/redis-server";

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A redis-server of the test's own on 127.0.0.1, without persistence, that can be stopped and started again.
class RedisProcess {
 public:
  RedisProcess() : port_(freeLoopbackPort()) {}
  ~RedisProcess() { stop(); }

  int port() const { return port_; }

  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      int quiet = open("/dev/null", O_WRONLY);  // its start-up banner and warnings are not the test's output
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      std::string port = std::to_string(port_);
      execl(kRedisServer, kRedisServer, "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no", "--loglevel", "warning", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (redisContext* probe = redisConnect("127.0.0.1", port_); probe && probe->err == 0) {
        redisFree(probe);
        return true;
      } else if (probe) {
        redisFree(probe);
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A command's reply as text: a string, a number, or "(nil)".
  std::string ask(const std::string& command) const {
    redisContext* context = redisConnect("127.0.0.1", port_);
    std::string answer = "(no connection)";
    if (context && context->err == 0) {
      auto* reply = static_cast<redisReply*>(redisCommand(context, command.c_str()));
      if (!reply) {
        answer = "(no reply)";
      } else if (reply->type == REDIS_REPLY_INTEGER) {
        answer = std::to_string(reply->integer);
      } else if (reply->type == REDIS_REPLY_NIL) {
        answer = "(nil)";
      } else {
        answer = std::string(reply->str, reply->len);
      }
      if (reply) freeReplyObject(reply);
    }
    if (context) redisFree(context);
    return answer;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

class RedisCooldownStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kRedisServer))
      GTEST_SKIP() << kRedisServer << " is not installed (scripts/install-deps.sh test)";
    ASSERT_TRUE(redis_.start());
  }

  RedisAddress address() const { return {"127.0.0.1", redis_.port(), 0}; }
  static RedisTimeouts quick() { return {300ms, 200ms, 100ms}; }

  testsupport::LogCapture log_;
  RedisProcess redis_;
};

TEST_F(RedisCooldownStoreTest, ReservationAndSuccessAreKeysWithATimeToLive) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  ASSERT_TRUE(store.reserve("192.0.2.7"));
  EXPECT_FALSE(store.reserve("192.0.2.7"));
  EXPECT_TRUE(store.coolingDown("192.0.2.7"));
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:192.0.2.7"), "pending");
  long pendingTtl = std::stol(redis_.ask("PTTL tarnwickholt:cooldown:192.0.2.7"));
  EXPECT_GT(pendingTtl, 100'000);
  EXPECT_LE(pendingTtl, 120'000);

  store.release("192.0.2.7");  // a failed send: free again at once
  EXPECT_EQ(redis_.ask("EXISTS tarnwickholt:cooldown:192.0.2.7"), "0");
  ASSERT_TRUE(store.reserve("192.0.2.7"));
  store.recordSuccess("192.0.2.7");
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:192.0.2.7"), "done");
  long doneTtl = std::stol(redis_.ask("PTTL tarnwickholt:cooldown:192.0.2.7"));
  EXPECT_GT(doneTtl, 290'000);
  EXPECT_LE(doneTtl, 300'000);
  store.release("192.0.2.7");  // leaves a success alone
  EXPECT_FALSE(store.reserve("192.0.2.7"));

  EXPECT_EQ(fallback.size(), 0u);  // nothing went to the in-process table
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RedisCooldownStoreTest, TwoInstancesShareOneCooldown) {
  SubmissionTable firstTable, secondTable;
  RedisCooldownStore first(address(), firstTable, quick()), second(address(), secondTable, quick());
  ASSERT_TRUE(first.reserve("2001:db8::1"));
  EXPECT_FALSE(second.reserve("2001:db8::1"));  // on its way through the other instance
  first.recordSuccess("2001:db8::1");
  EXPECT_FALSE(second.reserve("2001:db8::1"));
  EXPECT_TRUE(second.coolingDown("2001:db8::1"));
  EXPECT_TRUE(second.reserve("2001:db8::2"));
}

TEST_F(RedisCooldownStoreTest, ManyThreadsGetOneReservationPerKey) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) granted += store.reserve("key " + std::to_string(i));
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 50);
}

TEST_F(RedisCooldownStoreTest, FallsBackWhileTheStoreIsGoneAndReturnsWhenItIsBack) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  ASSERT_TRUE(store.reserve("a"));

  redis_.stop();
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(store.reserve("b"));  // the in-process table takes over
  EXPECT_FALSE(store.reserve("b"));
  store.recordSuccess("b");
  EXPECT_TRUE(store.coolingDown("b"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);  // each call bounded by the time limits
  EXPECT_TRUE(store.fallingBack());
  EXPECT_EQ(fallback.size(), 1u);
  EXPECT_EQ(log_.count("can't be reached"), 1);

  ASSERT_TRUE(redis_.start());         // empty again: it keeps nothing on disk
  std::this_thread::sleep_for(150ms);  // past the retry interval
  EXPECT_TRUE(store.reserve("c"));
  EXPECT_FALSE(store.fallingBack());
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:c"), "pending");
  EXPECT_EQ(log_.count("reached again"), 1);
  EXPECT_EQ(log_.count("can't be reached"), 1);
  EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(RedisCooldownStoreTest, AConnectionTheStoreClosedIsMadeAgainWithoutFallingBack) {
  SubmissionTable fallback;
  RedisCooldownStore store(address(), fallback, quick());
  ASSERT_TRUE(store.reserve("a"));  // this thread now holds a connection
  std::thread([&] { EXPECT_TRUE(store.reserve("b")); }).join();
  redis_.stop();
  ASSERT_TRUE(redis_.start());
  // Both connections are stale; the next call on each thread makes a new one and goes through.
  EXPECT_TRUE(store.reserve("c"));
  std::thread([&] { EXPECT_TRUE(store.reserve("d")); }).join();
  EXPECT_FALSE(store.fallingBack());
  EXPECT_EQ(redis_.ask("GET tarnwickholt:cooldown:d"), "pending");
  EXPECT_TRUE(log_.lines().empty());
}

TEST(RedisCooldownStore, AStoreThatNeverAnsweredFallsBackAtOnce) {
  testsupport::LogCapture log;
  SubmissionTable fallback;
  RedisCooldownStore store({"127.0.0.1", freeLoopbackPort(), 0}, fallback, {300ms, 200ms, 1s});
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(store.reserve(std::to_string(i) + ".k"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // one failed try, then the table until the retry
  EXPECT_EQ(fallback.size(), 20u);
  EXPECT_EQ(log.count("can't be reached"), 1);
}

struct AddressCase {
  std::string text;
  bool valid;
  RedisAddress expected;
};

TEST(ParseRedisAddress, HostPortAndDatabase) {
  const std::vector<AddressCase> cases = {
      {"redis://127.0.0.1:6379", true, {"127.0.0.1", 6379, 0}},
      {"redis://redis.internal:6380/2", true, {"redis.internal", 6380, 2}},
      {"redis://[::1]:6379/0", true, {"::1", 6379, 0}},
      {"redis://127.0.0.1", false, {}},
      {"redis://127.0.0.1:0", false, {}},
      {"redis://127.0.0.1:65536", false, {}},
      {"redis://127.0.0.1:6379/", false, {}},
      {"redis://127.0.0.1:6379/x", false, {}},
      {"redis://user:pw@127.0.0.1:6379", false, {}},
      {"rediss://127.0.0.1:6379", false, {}},
      {"127.0.0.1:6379", false, {}},
  };
  for (const AddressCase& c : cases) {
    std::expected<RedisAddress, std::string> parsed = parseRedisAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.expected.host) << c.text;
      EXPECT_EQ(parsed->port, c.expected.port) << c.text;
      EXPECT_EQ(parsed->database, c.expected.database) << c.text;
    } else {
      EXPECT_NE(parsed.error().find("\"" + c.text + "\""), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace contact
