// Time limits on loopback, shrunk so the tests stay short: clients that stall are cut off, a response that
// keeps moving is not.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/case_name.hpp"
#include "support/loopback.hpp"
#include "web/server/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RunningServer;

constexpr std::size_t bigBody = 1024 * 1024;

web::Router limitRoutes() {
  web::Router router;
  router.handle("/", web::Handler::Immediate([](web::Request&) {
                  web::Response response;
                  response.body = "ok";
                  return response;
                }));
  router.handle("/big", web::Handler::Immediate([](web::Request&) {
                  web::Response response;
                  response.body = std::string(bigBody, 'z');
                  return response;
                }));
  router.handle("/read", web::Handler::Waiting([](web::Request& r) -> base::Task<web::Response> {
                  auto body = co_await r.readBody(1 << 20);
                  web::Response response;
                  response.body = body ? *body : body.error();
                  co_return response;
                }));
  return router;
}

web::ServerOptions shortLimits() {
  auto options = RunningServer::defaultOptions();
  options.limits.headerTimeout = 300ms;
  options.limits.bodyInactivityTimeout = 300ms;
  options.limits.bodyTimeout = 600ms;
  options.limits.idleTimeout = 300ms;
  options.limits.writeInactivityTimeout = 300ms;
  options.limits.lingerTimeout = 100ms;
  options.limits.sendBufferBytes = 32 * 1024;
  return options;
}

// A client whose receive buffer is small, so that the server's writes have to wait for it.
void shrinkReceiveBuffer(RawClient& client) {
  int size = 16 * 1024;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  web::Router router = limitRoutes();
  RunningServer server{router, shortLimits()};
};

TEST_F(ServerLimitsTest, SilentClientIsCutOff) {
  RawClient client(server.port());
  EXPECT_TRUE(client.closedWithin());
  EXPECT_TRUE(client.rest().empty());
}

TEST_F(ServerLimitsTest, UnfinishedHeadIsCutOff) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(client.closedWithin());
}

TEST_F(ServerLimitsTest, HeadTricklingInIsCutOffAtTheHeadLimit) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
  // Each byte comes well within every inactivity limit, but the head as a whole takes too long.
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    std::this_thread::sleep_for(50ms);
    closed = !client.send("X-A: b\r\n");
  }
  EXPECT_TRUE(client.closedWithin());
}

TEST_F(ServerLimitsTest, IdleKeptAliveConnectionIsClosed) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.read());
  EXPECT_TRUE(client.closedWithin());
}

TEST_F(ServerLimitsTest, StalledBodyEndsTheRead) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "http: timeout reading request body");
  EXPECT_TRUE(client.closedWithin());
}

TEST_F(ServerLimitsTest, SlowReaderThatKeepsReadingGetsTheWholeAnswer) {
  RawClient client(server.port());
  shrinkReceiveBuffer(client);
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading in small bites with pauses under the write limit makes the whole answer take longer than it.
  std::size_t received = 0;
  char chunk[64 * 1024];
  auto until = std::chrono::steady_clock::now() + 20s;
  while (received < bigBody + 40 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) received += static_cast<std::size_t>(n);
  }
  EXPECT_GT(received, bigBody);
}

TEST_F(ServerLimitsTest, ReaderThatStopsReadingIsCutOff) {
  RawClient client(server.port());
  shrinkReceiveBuffer(client);
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(client.closedWithin());
  EXPECT_LT(client.rest().size(), bigBody);
}

TEST_F(ServerLimitsTest, BodyTricklingInIsCutOffAtTheBodyLimit) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  // Each byte comes well within the pause limit, but the body as a whole takes too long.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    if (!client.send("a")) break;
  }
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "http: timeout reading request body");
  EXPECT_TRUE(client.closedWithin());
}

// Heads and bodies must keep up a minimum rate after a grace time: one that falls behind is cut off long
// before its whole-transfer limit (a body with 408), one that keeps up is served.
struct PaceCase {
  std::string name;
  std::string start;    // sent at once
  std::string trickle;  // then one byte of this every `pause`
  std::chrono::milliseconds pause;
  int status;  // the answer's, or 0 when the connection just closes
};

class Pace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pace, ATransferThatFallsBehindIsCutOffAndOneThatKeepsUpIsServed) {
  const PaceCase& c = GetParam();
  web::Router router = limitRoutes();
  auto options = RunningServer::defaultOptions();
  options.limits.slowTransferGrace = 300ms;
  options.limits.minTransferBytesPerSecond = 20;
  RunningServer server(router, options);

  RawClient client(server.port());
  ASSERT_TRUE(client.send(c.start));
  auto began = std::chrono::steady_clock::now();
  for (char byte : c.trickle) {
    std::this_thread::sleep_for(c.pause);
    if (!client.send(std::string(1, byte))) break;
  }
  if (c.status == 0) {
    EXPECT_TRUE(client.closedWithin());
    EXPECT_EQ(client.rest(), "");
  } else {
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
  }
  // Far sooner than the 30 s and 120 s of the whole-head and whole-body limits.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, Pace,
    ::testing::Values(PaceCase{"HeadBehind", "GET / HTTP/1.1\r\n", "Host: x\r\n\r\n", 200ms, 0},
                      PaceCase{"HeadKeepingUp", "GET / HTTP/1.1\r\n", "Host: x\r\n\r\n", 20ms, 200},
                      PaceCase{"BodyBehind", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n",
                               "aaaaaaaaaaaaaaaaaaaa", 200ms, 408},
                      PaceCase{"BodyKeepingUp",
                               "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n",
                               "aaaaaaaaaaaaaaaaaaaa", 20ms, 200},
                      PaceCase{"DeclaredAndNeverSent",
                               "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 31\r\n\r\n", "", 0ms, 408}),
    testsupport::namedBy(&PaceCase::name));

// A body is counted against the budget as its bytes arrive, with one read ahead: one that declares much
// and has sent a little holds a little, however much it declared.
TEST(BodyBudget, ABodyHoldsWhatArrivedNotWhatItDeclared) {
  web::Router router = limitRoutes();
  auto options = RunningServer::defaultOptions();
  options.limits.maxBufferedBodyBytes = 120 * 1024;
  RunningServer server(router, options);

  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                        std::string(40 * 1024, 'a')));
  std::this_thread::sleep_for(100ms);
  RawClient other(server.port());
  ASSERT_TRUE(other.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" +
                         std::string(40000, 'b')));
  auto answer = other.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), 40000u);
}

// Two bodies at once pass the memory all bodies may hold together; the one that can't grow gets 503.
TEST(BodyBudget, BodyPastTheBudgetGets503AndTheOthersGoOn) {
  web::Router router = limitRoutes();
  auto options = RunningServer::defaultOptions();
  options.limits.maxBufferedBodyBytes = 48 * 1024;
  RunningServer server(router, options);

  const std::string head = "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n";
  RawClient first(server.port());
  ASSERT_TRUE(first.send(head + std::string(20000, 'a')));  // holds 32 KiB of the budget while it waits
  std::this_thread::sleep_for(200ms);
  RawClient second(server.port());
  ASSERT_TRUE(second.send(head + std::string(40000, 'b')));
  auto refused = second.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->field("retry-after"), "5");
  EXPECT_EQ(refused->field("connection"), "close");

  ASSERT_TRUE(first.send(std::string(20000, 'a')));
  auto answer = first.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::string(40000, 'a'));
}

// At the connection cap the longest-idle kept-alive connection makes room for a new one.
// At the cap, the connection that has moved no byte for longest makes room, whatever it waits for: a
// kept-alive one between requests, a head or a body that trickles, or a client that doesn't read its answer.
struct StalledCase {
  std::string name;
  std::string bytes;  // what the stalled client sends (and then nothing more)
  bool readsAnswer;   // it reads the answer to those bytes first
  bool tinyReceiveBuffer;
};

class ConnectionCap : public ::testing::TestWithParam<StalledCase> {};

TEST_P(ConnectionCap, TheStalestConnectionMakesRoom) {
  const StalledCase& c = GetParam();
  web::Router router = limitRoutes();
  auto options = RunningServer::defaultOptions();
  options.threads = 1;
  options.limits.maxConnections = 2;
  options.limits.sendBufferBytes = 32 * 1024;
  RunningServer server(router, options);

  RawClient stalled(server.port());
  if (c.tinyReceiveBuffer) shrinkReceiveBuffer(stalled);
  ASSERT_TRUE(stalled.send(c.bytes));
  if (c.readsAnswer) {
    ASSERT_TRUE(stalled.read());
  }
  std::this_thread::sleep_for(50ms);  // whatever it set going has come to rest
  RawClient younger(server.port());
  ASSERT_TRUE(younger.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(younger.read());

  RawClient fresh(server.port());
  ASSERT_TRUE(fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = fresh.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_TRUE(stalled.closedWithin());
  ASSERT_TRUE(younger.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(younger.read());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ConnectionCap,
    ::testing::Values(StalledCase{"IdleBetweenRequests", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
                      StalledCase{"HeadTrickling", "GET / HTTP/1.1\r\nHo", false, false},
                      StalledCase{"BodyTrickling",
                                  "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", false,
                                  false},
                      StalledCase{"AnswerNotRead", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false, true}),
    testsupport::namedBy(&StalledCase::name));

}  // namespace
