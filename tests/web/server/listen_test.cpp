// Listening addresses: how their text is read, the errors for addresses that can't be used, and the
// dual-stack listener's view of its clients.
#include "web/server/listen_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/loopback.hpp"
#include "web/server/http_server.hpp"

namespace {

// When `wildcard` is set, `ip` is expected to be empty; `port` is the plain number, not in network
// byte order.
struct AddressCase {
  std::string name;
  std::string text;
  bool wildcard;
  std::string ip;
  std::uint16_t port;
};

class ListenAddressRead : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressRead, GivesHostAndPort) {
  const AddressCase& c = GetParam();
  auto address = web::parseListenAddress(c.text);
  // Streams the parser's message, so a failing case tells why its text was refused.
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(address->wildcard, c.wildcard);
  EXPECT_EQ(address->ip, c.ip);
  EXPECT_EQ(address->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenAddressRead,
                         ::testing::Values(AddressCase{"PortOnly", ":8080", true, "", 8080},
                                           AddressCase{"Ipv4", "127.0.0.1:9000", false, "127.0.0.1", 9000},
                                           AddressCase{"Ipv6", "[::1]:0", false, "::1", 0},
                                           AddressCase{"AnyIpv4", "0.0.0.0:80", true, "", 80},
                                           AddressCase{"AnyIpv6", "[::]:80", true, "", 80},
                                           AddressCase{"ServiceName", ":http", true, "", 80},
                                           AddressCase{"EmptyPort", "127.0.0.1:", false, "127.0.0.1", 0}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// A host name is looked up (its IPv4 address first). The expectation comes from the resolver itself, since
// "localhost" need not resolve everywhere: a minimal system may have no /etc/hosts.
TEST(ListenAddressHostName, IsTheResolversAddressIpv4First) {
  addrinfo hints{};
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  // Stays empty when the lookup fails; the checks below take that as "no such host".
  std::string expected;
  if (::getaddrinfo("localhost", nullptr, &hints, &list) == 0) {
    // The first entry stands when the list has no IPv4 address at all, as on a system where
    // localhost is only ::1.
    const addrinfo* chosen = list;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
      if (a->ai_family == AF_INET) {
        chosen = a;
        break;
      }
    char host[NI_MAXHOST];
    // NI_NUMERICHOST asks for the address as digits; otherwise the call could give back the name.
    ASSERT_EQ(
        ::getnameinfo(chosen->ai_addr, chosen->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST), 0);
    expected = host;
    ::freeaddrinfo(list);
  }
  auto address = web::parseListenAddress("localhost:9000");
  // Where localhost doesn't resolve, the parser must fail too, and with its own message rather
  // than the resolver's.
  if (expected.empty()) {
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error(), "listen tcp: lookup localhost: no such host");
    return;
  }
  ASSERT_TRUE(address) << address.error();
  EXPECT_FALSE(address->wildcard);
  EXPECT_EQ(address->ip, expected);
  EXPECT_EQ(address->port, 9000);
}

// `error` is the whole message, compared exactly, so a change of wording in the parser has to be
// made here as well.
struct BadAddress {
  std::string name;
  std::string text;
  std::string error;
};

class ListenAddressRejected : public ::testing::TestWithParam<BadAddress> {};

TEST_P(ListenAddressRejected, SaysWhy) {
  auto address = web::parseListenAddress(GetParam().text);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error(), GetParam().error);
}

// The messages quote the address as it was given. 65536 is the first number past the largest port,
// 65535. A port that isn't a number is looked up as a service, so its failure is a lookup error
// and not an invalid port.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenAddressRejected,
    ::testing::Values(
        BadAddress{"TooManyColons", ":127.0.0.1:9000",
                   "listen tcp: address :127.0.0.1:9000: too many colons in address"},
        BadAddress{"NoPort", "8080", "listen tcp: address 8080: missing port in address"},
        BadAddress{"BracketsWithoutPort", "[::1]", "listen tcp: address [::1]: missing port in address"},
        BadAddress{"UnclosedBracket", "[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
        BadAddress{"PortTooBig", ":65536", "listen tcp: address :65536: invalid port"},
        BadAddress{"UnknownService", ":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(HttpServerListen, MalformedAddressIsAnError) {
  web::Router router;
  // The parser's message must come through listen() unchanged; this is the same text as in the
  // TooManyColons case.
  auto server = web::HttpServer::listen(":127.0.0.1:9000", router);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "listen tcp: address :127.0.0.1:9000: too many colons in address");
}

TEST(HttpServerListen, TakenPortIsAnError) {
  // Holds a port for real instead of assuming that some fixed one is busy.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still zero, so the system picks a free one; getsockname below tells which.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  web::Router router;
  // The other socket must still be listening here; closing it first would free the port and let
  // this call succeed.
  auto server = web::HttpServer::listen(address, router);
  ::close(taken);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "listen tcp " + address + ": bind: address already in use");
}

TEST(HttpServerListen, PortZeroGetsAFreePort) {
  web::Router router;
  auto server = web::HttpServer::listen("127.0.0.1:0", router);
  ASSERT_TRUE(server) << server.error();
  // The port asked for was 0, so anything else is the one the system assigned, known before
  // serve() is called.
  EXPECT_NE((*server)->port(), 0);
}

TEST(HttpServerListen, EveryInterfaceTakesIpv4AndIpv6Clients) {
  // Without ::1 the second pass couldn't connect, which would say nothing about the server.
  if (!testsupport::ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  web::Router router;
  router.handle("/", web::Handler::Immediate([](web::Request& r) {
                  web::Response response;
                  response.body = r.remoteAddr;
                  return response;
                }));
  // No host means every interface, and port 0 keeps the test clear of ports in use.
  testsupport::RunningServer server(router, testsupport::RunningServer::defaultOptions(), ":0");
  // Both clients go to the same server and port, so a single listener has to take both families.
  for (bool ipv6 : {false, true}) {
    testsupport::RawClient client(server.port(), ipv6);
    ASSERT_TRUE(client.connected()) << ipv6;
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->body.starts_with(ipv6 ? "[::1]:" : "127.0.0.1:")) << answer->body;
    // Large enough for either family; which view is read depends on `ipv6`.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    unsigned port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                               : reinterpret_cast<sockaddr_in&>(local).sin_port);
    // The port the server reports must be the client's own local port, not the one it connected
    // to.
    EXPECT_TRUE(answer->body.ends_with(std::string(1, ':').append(std::to_string(port)))) << answer->body;
  }
}

}  // namespace

namespace {

// A socket opened elsewhere (by a service manager) is served as it is.
TEST(HttpServerAdopt, ServesOnAPassedListeningSocket) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Already listening before it is handed over, so adopt() has neither to bind nor to listen.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);

  web::Router router;
  router.handle("/", web::Handler::Immediate([](web::Request&) {
                  web::Response response;
                  response.body = "adopted";
                  return response;
                }));
  auto server = web::HttpServer::adopt(fd, router, testsupport::RunningServer::defaultOptions());
  ASSERT_TRUE(server) << server.error();
  // The port is that of the passed socket, as no address was given to adopt().
  EXPECT_EQ((*server)->port(), ntohs(a.sin_port));
  // serve() blocks until stop(), so it needs a thread of its own. A client that connects before it
  // runs waits in the socket's backlog.
  std::thread serving([&] { EXPECT_TRUE((*server)->serve()); });
  testsupport::RawClient client((*server)->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read();
  (*server)->stop();
  serving.join();
  // Looked at only after the join, so that a missing answer still lets the server stop and its
  // thread end.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "adopted");
}

TEST(HttpServerAdopt, SomethingElseThanATcpSocketIsAnErrorAndIsClosed) {
  // A pipe is a valid descriptor but no socket at all.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  web::Router router;
  auto server = web::HttpServer::adopt(pipeEnds[0], router);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "listen tcp: the passed socket is not a TCP socket");
  // F_GETFD fails on a closed descriptor. adopt() thus owns what it is given even when it fails,
  // and the caller must not close it again; only the write end is left to close here.
  EXPECT_EQ(::fcntl(pipeEnds[0], F_GETFD), -1) << "still open";
  ::close(pipeEnds[1]);
}

}  // namespace
