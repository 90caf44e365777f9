// The orderly stop: requests in flight finish, idle connections close, nothing new is taken, and a handler
// that takes too long is cut off at the end of the grace time.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/loopback.hpp"
#include "web/server/blocking_pool.hpp"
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
    router.handle("/slow", web::Handler::Waiting([this](web::Request&) -> web::Task<web::Response> {
                    started = true;
                    co_await pool.run([this] {
                      while (!release.load()) std::this_thread::sleep_for(1ms);
                    });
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

  web::BlockingPool pool{1};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  web::Router router;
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
