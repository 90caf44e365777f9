// The client address key and the trusted-proxy list.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/client/client_ip.hpp"
#include "web/client/trusted_proxies.hpp"
#include "base/ip_address.hpp"

namespace web {
namespace {

TrustedProxies defaultProxies() { return parseTrustedProxies(kDefaultTrustedProxies).value(); }

struct ClientIpCase {
  std::string name;
  std::string remoteAddr;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string expected;
};

TEST(GetClientIP, WalksTheForwardedChainFromTheRightPastTrustedProxies) {
  const std::vector<ClientIpCase> cases = {
      // Without headers, or from a peer that is not trusted, the peer itself.
      {"no headers, IPv4", "192.0.2.7:443", {}, "192.0.2.7"},
      {"no headers, IPv6 loses its brackets", "[::1]:443", {}, "::1"},
      {"peer that is no address at all", "somewhere", {}, "somewhere"},
      {"untrusted peer with headers",
       "203.0.113.50:5000",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}},
       "203.0.113.50"},
      {"untrusted IPv6 peer in canonical form",
       "[2001:DB8:0:0:0:0:0:1]:5000",
       {{"X-Forwarded-For", "198.51.100.1"}},
       "2001:db8::1"},
      {"IPv4-mapped untrusted peer as IPv4",
       "[::ffff:203.0.113.50]:5000",
       {{"X-Forwarded-For", "198.51.100.1"}},
       "203.0.113.50"},
      {"just outside 172.16.0.0/12", "172.32.0.1:5000", {{"X-Forwarded-For", "198.51.100.1"}}, "172.32.0.1"},

      // nginx appending ($proxy_add_x_forwarded_for): whatever the visitor wrote stays on the left.
      {"appending proxy, nothing forged", "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      {"appending proxy, forged leftmost element",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, 203.0.113.5"}},
       "203.0.113.5"},
      {"appending proxy, forged element that is a trusted address",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "10.0.0.1,203.0.113.5"}},
       "203.0.113.5"},
      {"chain of trusted proxies",
       "10.0.0.2:5000",
       {{"X-Forwarded-For", "198.51.100.99, 203.0.113.5, 10.0.0.9, 192.168.1.1"}},
       "203.0.113.5"},
      {"every element trusted: the leftmost", "127.0.0.1:5000", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
      {"several lines read as one list",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99"}, {"X-Forwarded-For", "203.0.113.5, 10.0.0.9"}},
       "203.0.113.5"},
      // nginx overwriting (X-Forwarded-For $remote_addr) and X-Real-IP.
      {"overwriting proxy", "[::1]:5000", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
      {"X-Real-IP alone", "192.168.1.2:5000", {{"X-Real-IP", " 203.0.113.9 "}}, "203.0.113.9"},
      {"forwarded wins over X-Real-IP",
       "127.0.0.1:5000",
       {{"X-Real-IP", "203.0.113.9"}, {"X-Forwarded-For", "203.0.113.5"}},
       "203.0.113.5"},
      {"header names in any case", "127.0.0.1:5000", {{"x-real-ip", "203.0.113.9"}}, "203.0.113.9"},
      {"unique local IPv6 peer is trusted", "[fd12::1]:5000", {{"X-Real-IP", "203.0.113.9"}}, "203.0.113.9"},
      {"IPv4-mapped trusted peer", "[::ffff:10.0.0.1]:5000", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},

      // Elements that are not addresses are skipped; when nothing usable is left, the peer.
      {"garbage on the right is skipped",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, unknown, , 999.1.1.1"}},
       "203.0.113.5"},
      {"only garbage falls to X-Real-IP",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "unknown, _hidden"}, {"X-Real-IP", "203.0.113.9"}},
       "203.0.113.9"},
      {"only a comma", "127.0.0.1:5000", {{"X-Forwarded-For", ","}}, "127.0.0.1"},
      {"empty line", "127.0.0.1:5000", {{"X-Forwarded-For", ""}}, "127.0.0.1"},
      {"X-Real-IP that is no address", "127.0.0.1:5000", {{"X-Real-IP", "a, b"}}, "127.0.0.1"},
      {"address with a port is no address", "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.5:80"}}, "127.0.0.1"},
      {"long garbage key", "127.0.0.1:5000", {{"X-Forwarded-For", std::string(100'000, 'a')}}, "127.0.0.1"},
      {"Unicode white space around an address",
       "127.0.0.1:5000",
       {{"X-Forwarded-For",
         "\xC2\xA0"
         "203.0.113.5"}},
       "127.0.0.1"},

      // An address in brackets or with a zone, as proxies write IPv6 (its canonical forms: tests/base).
      {"IPv6 in brackets", "127.0.0.1:1", {{"X-Forwarded-For", "[2001:db8::1]"}}, "2001:db8::1"},
      {"IPv6 with a zone", "127.0.0.1:1", {{"X-Forwarded-For", "fe80::1%eth0"}}, "fe80::1"},
      {"IPv4 in brackets is no address", "127.0.0.1:1", {{"X-Forwarded-For", "[203.0.113.5]"}}, "127.0.0.1"},
      // The longest key the cooldown table has to hold.
      {"largest IPv6 text",
       "127.0.0.1:1",
       {{"X-Forwarded-For", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"}},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
  };
  TrustedProxies trusted = defaultProxies();
  for (const ClientIpCase& c : cases) {
    web::Request request;
    request.remoteAddr = c.remoteAddr;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    std::string key = getClientIP(request, trusted);
    EXPECT_EQ(key, c.expected) << c.name;
    if (c.remoteAddr != "somewhere") {
      EXPECT_LE(key.size(), base::kMaxIpAddressText) << c.name;
    }
  }
}

TEST(GetClientIP, TrustsNoPeerWhenTheListIsEmpty) {
  web::Request request;
  request.remoteAddr = "127.0.0.1:5000";
  request.headers.add("X-Forwarded-For", "203.0.113.5");
  EXPECT_EQ(getClientIP(request, parseTrustedProxies("none").value()), "127.0.0.1");
}

struct TrustCase {
  std::string list;
  std::string peer;
  bool trusted;
};

TEST(TrustedProxies, MatchesAddressesAndRanges) {
  const std::vector<TrustCase> cases = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {" 192.0.2.0/24 , 2001:db8::/32 ", "192.0.2.200", true},
      {"192.0.2.0/24,2001:db8::/32", "2001:db8:ffff::1", true},
      {"192.0.2.0/24,2001:db8::/32", "2001:db9::1", false},
      {"192.0.2.77/24", "192.0.2.1", true},  // host bits are ignored
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 peer
      {"::/0", "198.51.100.1", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},    // a mapped peer compares as IPv4
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},  // so does a mapped range
      {"fe80::/10", "fe80::1%eth0", true},        // the zone is ignored
      {"10.0.0.0/8,,", "10.0.0.1", true},         // empty entries skipped
      {"10.0.0.0/8", "not-an-address", false},
      {"10.0.0.0/8", "", false},
      {"none", "127.0.0.1", false},
  };
  for (const TrustCase& c : cases) {
    auto proxies = parseTrustedProxies(c.list);
    ASSERT_TRUE(proxies) << c.list << ": " << proxies.error();
    EXPECT_EQ(proxies->trusts(c.peer), c.trusted) << c.list << " / " << c.peer;
  }
}

TEST(TrustedProxies, NamesTheMalformedEntry) {
  const std::vector<std::string> bad = {"localhost",         "10.0.0.0/33", "::1/129", "10.0.0.0/",
                                        "10.0.0/8",          "10.0.0.0/8x", "[::1]",   "192.0.2.1:80",
                                        "::ffff:10.0.0.0/8", "1.2.3.4/-1"};
  for (const std::string& entry : bad) {
    auto proxies = parseTrustedProxies("127.0.0.1, " + entry);
    ASSERT_FALSE(proxies) << entry;
    EXPECT_NE(proxies.error().find("\"" + entry + "\""), std::string::npos) << proxies.error();
  }
}

}  // namespace
}  // namespace web
