// The orderly stop: requests in flight finish, idle connections close, nothing new is taken, and a handler
// that takes too long is cut off at the end of the grace time.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/await_callback.hpp"
#include "support/loopback.hpp"
#include "web/server/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RunningServer;

class ServerStopTest : public ::testing::Test {
 protected:
  ServerStopTest() {
    router.handle("/", web::Handler::Immediate([](web::Request&) {
                    web::Response response;
                    response.body = "ok";
                    return response;
                  }));
    router.handle("/slow", web::Handler::Waiting([this](web::Request&) -> base::Task<web::Response> {
                    started = true;
                    // The work of another thread, which ends only when the test says so.
                    std::function<void(base::Report<bool>)> start = [this](base::Report<bool> report) {
                      std::lock_guard lock(helpersMutex);
                      helpers.emplace_back([this, report] {
                        while (!release.load()) std::this_thread::sleep_for(1ms);
                        report(true);
                      });
                    };
                    base::Task<bool> waiting = base::awaitCallback<bool>(std::move(start));
                    co_await waiting;
                    resumed = true;
                    web::Response response;
                    response.body = "slow done";
                    co_return response;
                  }));
  }

  static web::ServerOptions options(std::chrono::milliseconds grace, bool signals = false) {
    auto o = RunningServer::defaultOptions();
    o.limits.stopGrace = grace;
    o.limits.lingerTimeout = 100ms;
    o.stopOnSignals = signals;
    return o;
  }

  void waitUntilStarted() {
    for (int i = 0; i < 500 && !started.load(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started.load());
  }

  ~ServerStopTest() override {
    release = true;
    std::lock_guard lock(helpersMutex);
    for (std::thread& helper : helpers) helper.join();
  }

  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> resumed{false};  // the slow handler went on after its work
  web::Router router;
  std::mutex helpersMutex;
  std::vector<std::thread> helpers;  // guarded by helpersMutex
};

TEST_F(ServerStopTest, RequestInFlightFinishesAndIdleConnectionsClose) {
  RunningServer server(router, options(10s));
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  waitUntilStarted();

  server.server().stop();
  EXPECT_TRUE(idle.closedWithin());
  release = true;
  auto answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "slow done");
  EXPECT_EQ(answer->field("connection"), "close");
  EXPECT_TRUE(server.stopAndWait());
}

// A client accepted before the stop whose request comes only after it has begun (it was on its way) is
// answered, and then the connection closes; a kept-alive connection between requests is closed at once.
TEST_F(ServerStopTest, AConnectionAcceptedBeforeTheStopGetsItsFirstRequestAnswered) {
  // One thread, so that `kept` closing shows the stop has reached `fresh` as well.
  auto oneThread = options(10s);
  oneThread.threads = 1;
  RunningServer server(router, oneThread);
  RawClient kept(server.port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.read());
  RawClient fresh(server.port());
  ASSERT_TRUE(fresh.connected());
  // The backlog is taken in order: once a later client is answered, `fresh` has been accepted too.
  RawClient later(server.port());
  ASSERT_TRUE(later.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(later.read());

  server.server().stop();
  EXPECT_TRUE(kept.closedWithin());
  ASSERT_TRUE(fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = fresh.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(answer->field("connection"), "close");
  EXPECT_TRUE(fresh.closedWithin());
  EXPECT_TRUE(server.stopAndWait());
}

TEST_F(ServerStopTest, NoNewConnectionsAfterTheStop) {
  RunningServer server(router, options(10s));
  std::uint16_t port = server.port();
  ASSERT_TRUE(server.stopAndWait());
  RawClient late(port);
  EXPECT_FALSE(late.connected() && late.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && late.read(false, 500ms));
}

TEST_F(ServerStopTest, HandlerOverTheGraceTimeIsCutOff) {
  RunningServer server(router, options(200ms));
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  waitUntilStarted();
  server.server().stop();
  EXPECT_TRUE(server.stopAndWait());
  release = true;
}

// The work a cut-off handler waited for comes back while the server is going away: its loop, asleep in the
// last wait for such work, wakes and lets the handler finish (a contact form's outcome is recorded there).
TEST_F(ServerStopTest, WorkFinishingAfterTheCutOffStillReachesItsHandler) {
  std::optional<RunningServer> server(std::in_place, router, options(300ms));
  RawClient busy(server->port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  waitUntilStarted();
  EXPECT_TRUE(server->stopAndWait());
  EXPECT_FALSE(resumed.load());
  std::thread releaser([this] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  server.reset();
  releaser.join();
  EXPECT_TRUE(resumed.load());
}

// With nothing to serve, every loop sleeps; the stop still wakes them all at once.
TEST_F(ServerStopTest, AnIdleServerStopsPromptly) {
  auto o = options(10s);
  o.threads = 4;
  o.limits.lingerTimeout = 60s;  // the sweep, which would wake the loops anyway, runs seldom
  o.limits.headerTimeout = o.limits.idleTimeout = o.limits.bodyInactivityTimeout =
      o.limits.writeInactivityTimeout = 60s;
  RunningServer server(router, o);
  std::this_thread::sleep_for(100ms);
  auto before = std::chrono::steady_clock::now();
  server.server().stop();
  EXPECT_TRUE(server.stopAndWait());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
}

TEST_F(ServerStopTest, TheStopHookHearsOnceWhenTheGraceTimeEnds) {
  auto o = options(300ms);
  std::atomic<int> calls{0};
  std::atomic<std::chrono::steady_clock::rep> heard{0};
  o.onStop = [&](std::chrono::steady_clock::time_point graceEnds) {
    ++calls;
    heard = graceEnds.time_since_epoch().count();
  };
  RunningServer server(router, o);
  auto before = std::chrono::steady_clock::now();
  server.server().stop();
  server.server().stop();
  EXPECT_TRUE(server.stopAndWait());
  EXPECT_EQ(calls.load(), 1);
  auto graceEnds = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard.load()));
  EXPECT_GE(graceEnds, before + 300ms);
  EXPECT_LE(graceEnds, std::chrono::steady_clock::now() + 300ms);
}

TEST_F(ServerStopTest, TerminationSignalStopsTheServer) {
  RunningServer server(router, options(10s, true));
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read());  // serving, so the signal handler is in place
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(client.closedWithin());
  EXPECT_TRUE(server.stopAndWait());
}

}  // namespace
