// The shared cooldown store through the real server binary, against a redis-server of the test's own: what
// the start makes of a store that refuses or can't be reached, and a hung store (SIGSTOP) that must not slow
// the answers of the worker that takes the submissions.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "support/redis_process.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using testsupport::RedisProcess;

void copySite(const TempDir& dir) {
  namespace fs = std::filesystem;
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
}

std::string storeUrl(const std::string& login, int port, const std::string& database = "") {
  return "redis://" + login + "127.0.0.1:" + std::to_string(port) + database;
}

e2e::HttpResponse submit(int port, const std::string& client) {
  return e2e::request(port, "POST", "/contact",
                      {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", client}},
                      "name=Piet&email=p%40x.nl&message=Hallo");
}

TEST(CooldownStoreAtStart, ARefusalStopsTheStartAndAStoreOutOfReachIsLogged) {
  if (!RedisProcess::installed()) GTEST_SKIP() << RedisProcess::binary() << " is not installed";
  RedisProcess redis({}, "s3cret");
  ASSERT_TRUE(redis.start());
  int nobody = testsupport::freeLoopbackPort();
  struct Case {
    std::string name;
    std::string url;
    std::string line;  // logged
    bool starts;
  };
  const std::vector<Case> cases = {
      {"wrong password", storeUrl(":hunter2@", redis.port()),
       "COOLDOWN_STORE: " + storeUrl(":***@", redis.port(), "/0") + ": AUTH: WRONGPASS", false},
      {"no password", storeUrl("", redis.port()),
       "COOLDOWN_STORE: " + storeUrl("", redis.port(), "/0") + ": PING: NOAUTH", false},
      {"database out of range", storeUrl(":s3cret@", redis.port(), "/16"),
       "COOLDOWN_STORE: " + storeUrl(":***@", redis.port(), "/16") +
           ": SELECT 16: ERR DB index is out of range",
       false},
      {"out of reach", storeUrl(":s3cret@", nobody),
       "Cooldown store " + storeUrl(":***@", nobody, "/0") +
           " can't be reached (can't connect: Connection refused)",
       true},
      {"accepted", storeUrl(":s3cret@", redis.port(), "/15"), "Server starting on", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copySite(dir);
    std::string why;
    if (c.starts) {
      auto server = ServerProcess::startListening(dir.path(), {{"COOLDOWN_STORE", c.url}}, &why);
      ASSERT_NE(server, nullptr) << why;
      EXPECT_NE(server->stderrText().find(c.line), std::string::npos) << server->stderrText();
      EXPECT_EQ(server->stderrText().find("s3cret"), std::string::npos) << server->stderrText();
      continue;
    }
    ServerProcess server(dir.path(), {{"COOLDOWN_STORE", c.url}, {"PORT", std::to_string(e2e::freePort())}});
    auto status = server.waitForExit();
    ASSERT_TRUE(status.has_value()) << "the server kept running";
    EXPECT_EQ(*status, 1);
    std::vector<std::string> lines = server.logLines();
    ASSERT_EQ(lines.size(), 1u) << server.stderrText();
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
  }
}

// With one worker, every submission and every probe share one loop: a store call made on it would hold the
// probes for the store's time limit (200 ms and more) at each retry, about once a second.
TEST(CooldownStoreHung, HealthKeepsItsLatencyWhileSubmissionsWaitForTheStore) {
  if (!RedisProcess::installed()) GTEST_SKIP() << RedisProcess::binary() << " is not installed";
  RedisProcess redis;
  ASSERT_TRUE(redis.start());
  TempDir dir;
  copySite(dir);
  std::unique_ptr<ServerProcess> server;
  std::string why;
  // The server runs one worker per core it may use: started from a thread held to one core, it has one.
  std::thread([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    sched_setaffinity(0, sizeof one, &one);
    server =
        ServerProcess::startListening(dir.path(), {{"COOLDOWN_STORE", storeUrl("", redis.port())}}, &why);
  }).join();
  ASSERT_NE(server, nullptr) << why;
  int port = server->port();
  ASSERT_EQ(submit(port, "203.0.113.1").status, 200);
  ASSERT_EQ(redis.ask("EXISTS tarnwickholt:cooldown:203.0.113.1"), "1");

  redis.hang();
  std::atomic<bool> done{false};
  std::atomic<int> submitted{0};
  std::vector<std::thread> submitters;
  // Submissions all the while the probes run (a few milliseconds apart, bounded in count all the same).
  for (int k = 0; k < 2; ++k)
    submitters.emplace_back([&, k] {
      for (int i = 0; i < 20'000 && !done; ++i) {
        if (submit(port, "198.51.100." + std::to_string((i * 2 + k) % 250 + 1)).status == 200) ++submitted;
        std::this_thread::sleep_for(2ms);
      }
    });
  constexpr int kProbes = 400;
  constexpr auto kSlow =
      150ms;  // below the store's command limit, far above a probe's time on a busy machine
  std::vector<std::chrono::steady_clock::duration> times;
  auto began = std::chrono::steady_clock::now();
  while (times.size() < kProbes && std::chrono::steady_clock::now() - began < 20s) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e2e::request(port, "GET", "/health").status, 200);
    times.push_back(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  for (std::thread& t : submitters) t.join();
  redis.wakeUp();

  std::sort(times.begin(), times.end());
  long slow = std::count_if(times.begin(), times.end(), [&](auto t) { return t > kSlow; });
  auto p99 = std::chrono::duration_cast<std::chrono::microseconds>(times[times.size() * 99 / 100]);
  RecordProperty("health_p99_us", std::to_string(p99.count()));
  EXPECT_GT(submitted.load(), 10);
  // Each retry against the hung store would leave one probe waiting well past kSlow; one such probe is
  // allowed for a machine busy elsewhere.
  EXPECT_LE(slow, 1) << "p99 " << p99.count() << " us";
  EXPECT_NE(server->stderrText().find("can't be reached"), std::string::npos);
}

}  // namespace
