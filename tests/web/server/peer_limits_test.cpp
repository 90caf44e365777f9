// One client address can't hold more than its share: connections past its limit end at once, bodies past
// its share get 503, while other addresses and the unlimited peers (the proxies in front) go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.hpp"
#include "support/loopback.hpp"
#include "web/server/http_server.hpp"
#include "web/server/peer_limits.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RunningServer;

sockaddr_storage socketAddress(const std::string& ip) {
  sockaddr_storage storage{};
  if (ip.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
  }
  return storage;
}

// `same` tells whether the two addresses must count as one client.
struct KeyCase {
  std::string name;
  std::string a, b;
  bool same;
};

class PeerKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PeerKeys, AnIpv6ClientCountsByItsSlash64AndIpv4ByItsAddress) {
  const KeyCase& c = GetParam();
  auto a = web::peerOf(socketAddress(c.a));
  auto b = web::peerOf(socketAddress(c.b));
  ASSERT_TRUE(a && b);
  // Only the first part of the result is the key that clients are counted by.
  EXPECT_EQ(a->first == b->first, c.same);
}

// A /64 is the first four groups: 2001:db8:1:2 is shared in the first case, while 2 against 3 in
// the fourth group parts the neighbours.
INSTANTIATE_TEST_SUITE_P(
    Addresses, PeerKeys,
    ::testing::Values(KeyCase{"OneSlash64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:9", true},
                      KeyCase{"NeighbourSlash64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
                      KeyCase{"Ipv4AndItsMappedForm", "192.0.2.1", "::ffff:192.0.2.1", true},
                      KeyCase{"TwoIpv4Addresses", "192.0.2.1", "192.0.2.2", false}),
    testsupport::namedBy(&KeyCase::name));

web::Router echoRoutes() {
  web::Router router;
  router.handle("/", web::Handler::Immediate([](web::Request&) {
                  web::Response response;
                  response.body = "ok";
                  return response;
                }));
  // The handler sets no status, so a 503 can only come from the server. Its own limit of 1 MiB is
  // far above the bodies sent here, which leaves the address's share as the one that is hit.
  router.handle("/read", web::Handler::Waiting([](web::Request& r) -> base::Task<web::Response> {
                  auto body = co_await r.readBody(1 << 20);
                  web::Response response;
                  response.body = body ? *body : body.error();
                  co_return response;
                }));
  return router;
}

TEST(PeerLimits, ConnectionsPastTheAddressLimitEndAtOnceAndRoomComesBack) {
  web::Router router = echoRoutes();
  auto options = RunningServer::defaultOptions();
  options.peerLimits.maxConnections = 3;
  RunningServer server(router, options);

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A finished exchange proves that the server has taken and counted this connection before the
    // next one is made.
    ASSERT_TRUE(held.back()->read());
  }
  RawClient over(server.port());
  // The result is ignored because the server may have closed the connection already.
  over.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(over.closedWithin());
  EXPECT_EQ(over.rest(), "");

  // Destroying the client closes its socket, which brings the count from 3 down to 2.
  held.pop_back();
  // The count goes back once the server has seen the close.
  bool served = false;
  // Retries because the server learns of the close at a time of its own. Each refused client is
  // gone before the next try, so the tries don't use up the room they wait for.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RawClient again(server.port());
    again.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    served = again.read(false, 200ms).has_value();
  }
  EXPECT_TRUE(served);
}

TEST(PeerLimits, BodiesPastTheAddressShareGet503UnlessThePeerIsUnlimited) {
  for (bool unlimited : {false, true}) {
    SCOPED_TRACE(unlimited ? "unlimited" : "limited");
    web::Router router = echoRoutes();
    auto options = RunningServer::defaultOptions();
    // 40960 bytes: room for either body below, but not for both.
    options.peerLimits.maxBodyBytes = 40 * 1024;
    if (unlimited)
      options.peerLimits.unlimited = [](std::string_view address) { return address == "127.0.0.1"; };
    RunningServer server(router, options);

    RawClient first(server.port());
    // Announces 100000 bytes but sends 30720, so the handler keeps waiting and these bytes stay
    // counted.
    ASSERT_TRUE(first.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                           std::string(30 * 1024, 'a')));
    // Gives the server time to read the first body; otherwise the second could arrive first and
    // fit.
    std::this_thread::sleep_for(100ms);
    RawClient second(server.port());
    ASSERT_TRUE(second.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n" +
                            std::string(30000, 'b')));
    auto answer = second.read();
    ASSERT_TRUE(answer);
    // 30720 + 30000 = 60720 bytes is over the 40960 allowed, so only the unlimited peer gets its
    // answer.
    EXPECT_EQ(answer->status, unlimited ? 200 : 503);
  }
}

}  // namespace
