// The client address key and the trusted-proxy list.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ip_address.hpp"
#include "web/client/client_ip.hpp"
#include "web/client/trusted_proxies.hpp"

namespace web {
namespace {

// Both table tests of getClientIP share this list, so their expectations hold only while the
// built-in ranges cover the loopback, 10.x, 192.168.x and fd12::1 peers used there and leave out
// 172.32.0.1. Taking value() without a check relies on the built-in text itself being parseable.
TrustedProxies defaultProxies() { return parseTrustedProxies(kDefaultTrustedProxies).value(); }

// One row of the tables for getClientIP. The name serves only as the failure message, and
// remoteAddr is written as the peer's address with its port, IPv6 in brackets.
struct ClientIpCase {
  std::string name;
  std::string remoteAddr;
  // A vector of pairs rather than a map, because rows repeat a header name and the order of the
  // lines decides the result.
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
      {"appending proxy, nothing forged",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5"}},
       "203.0.113.5"},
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
      {"every element trusted: the leftmost",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}},
       "10.0.0.1"},
      {"several lines read as one list",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99"}, {"X-Forwarded-For", "203.0.113.5, 10.0.0.9"}},
       "203.0.113.5"},
      // nginx overwriting (X-Forwarded-For $remote_addr).
      {"overwriting proxy", "[::1]:5000", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
      // X-Real-IP is not read while X-Forwarded-For names the client: a proxy that sets one header passes
      // the other on as the visitor wrote it.
      {"X-Real-IP alone is not read", "192.168.1.2:5000", {{"X-Real-IP", "203.0.113.9"}}, "192.168.1.2"},
      {"forwarded wins over X-Real-IP",
       "127.0.0.1:5000",
       {{"X-Real-IP", "203.0.113.9"}, {"X-Forwarded-For", "203.0.113.5"}},
       "203.0.113.5"},
      {"header names in any case", "127.0.0.1:5000", {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      {"unique local IPv6 peer is trusted",
       "[fd12::1]:5000",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"IPv4-mapped trusted peer",
       "[::ffff:10.0.0.1]:5000",
       {{"X-Forwarded-For", "203.0.113.5"}},
       "203.0.113.5"},

      // The proxy's own element written with a port counts as its address.
      {"IPv4 with a port",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, 203.0.113.5:4711"}},
       "203.0.113.5"},
      {"IPv6 in brackets with a port",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, [2001:db8::5]:4711"}},
       "2001:db8::5"},
      {"trusted hop with a port is skipped",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, 10.0.0.9:443"}},
       "203.0.113.5"},
      // An element a trusted proxy wrote that is no address ends the walk at the nearest trusted hop: what
      // lies further left came from the visitor.
      {"unknown on the right keys on the peer",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, unknown"}},
       "127.0.0.1"},
      {"obfuscated name keys on the peer",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, _hidden"}},
       "127.0.0.1"},
      {"unknown behind a trusted hop keys on that hop",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, unknown, 10.0.0.9"}},
       "10.0.0.9"},
      {"garbage on the right ends the walk",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, unknown, , 999.1.1.1"}},
       "127.0.0.1"},
      {"empty element ends the walk", "127.0.0.1:5000", {{"X-Forwarded-For", "198.51.100.99,"}}, "127.0.0.1"},
      {"only a comma", "127.0.0.1:5000", {{"X-Forwarded-For", ","}}, "127.0.0.1"},
      {"empty line", "127.0.0.1:5000", {{"X-Forwarded-For", ""}}, "127.0.0.1"},
      {"a port that is not a number",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, 203.0.113.5:x"}},
       "127.0.0.1"},
      {"brackets with something else after them",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, [2001:db8::5]x"}},
       "127.0.0.1"},
      {"long garbage key", "127.0.0.1:5000", {{"X-Forwarded-For", std::string(100'000, 'a')}}, "127.0.0.1"},
      // Each element is trimmed of white space, Unicode's included, before it is parsed.
      {"no-break space after an address",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99, 203.0.113.9\xC2\xA0"}},
       "203.0.113.9"},
      {"ideographic space before an address",
       "127.0.0.1:5000",
       {{"X-Forwarded-For",
         "\xE3\x80\x80"
         "203.0.113.5"}},
       "203.0.113.5"},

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
    // A fresh request for each row, so that headers added for one case can't leak into the next.
    web::Request request;
    request.remoteAddr = c.remoteAddr;
    // Added in the order of the row, since a later X-Forwarded-For line stands further right in
    // the joined list and is therefore walked first.
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    // Without a third argument the client is read from X-Forwarded-For.
    std::string key = getClientIP(request, trusted);
    EXPECT_EQ(key, c.expected) << c.name;
    // A peer that is no address is returned as its own text, so the length bound is a promise only
    // about keys that are addresses.
    if (c.remoteAddr != "somewhere") {
      // The longest expected key, eight groups of four digits with seven colons, has 39
      // characters. The row with 100,000 letters falls back to the peer, so a visitor can't
      // inflate the key through the header.
      EXPECT_LE(key.size(), base::kMaxIpAddressText) << c.name;
    }
  }
}

// With CLIENT_ADDRESS_HEADER=x-real-ip only X-Real-IP names the client: what the visitor wrote into
// X-Forwarded-For, which a proxy setting X-Real-IP passes on, counts for nothing.
TEST(GetClientIP, XRealIpModeReadsOnlyThatHeader) {
  // X-Real-IP holds one address and not a list, so "a, b" doesn't parse and the peer is the key. A
  // repeated header isn't joined as X-Forwarded-For is: the first line wins. Trimming and the
  // removal of brackets and port work as they do for a list element.
  const std::vector<ClientIpCase> cases = {
      {"X-Real-IP from a trusted peer", "127.0.0.1:5000", {{"X-Real-IP", "203.0.113.9"}}, "203.0.113.9"},
      {"forged X-Forwarded-For is not read",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99"}, {"X-Real-IP", "203.0.113.9"}},
       "203.0.113.9"},
      {"X-Forwarded-For alone is not read",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.99"}},
       "127.0.0.1"},
      {"untrusted peer", "203.0.113.50:5000", {{"X-Real-IP", "198.51.100.2"}}, "203.0.113.50"},
      {"trimmed of Unicode white space",
       "127.0.0.1:5000",
       {{"X-Real-IP", "198.51.100.20\xC2\xA0"}},
       "198.51.100.20"},
      {"with a port", "127.0.0.1:5000", {{"X-Real-IP", "[2001:db8::1]:80"}}, "2001:db8::1"},
      {"no address", "127.0.0.1:5000", {{"X-Real-IP", "a, b"}}, "127.0.0.1"},
      {"the first line counts",
       "127.0.0.1:5000",
       {{"X-Real-IP", "203.0.113.9"}, {"X-Real-IP", "198.51.100.2"}},
       "203.0.113.9"},
  };
  TrustedProxies trusted = defaultProxies();
  for (const ClientIpCase& c : cases) {
    web::Request request;
    request.remoteAddr = c.remoteAddr;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    // The peer must be trusted in this mode too; the argument changes which header is read, not
    // whether it may be read.
    EXPECT_EQ(getClientIP(request, trusted, ClientAddressHeader::XRealIp), c.expected) << c.name;
  }
}

TEST(ClientAddressHeader, TakesTheTwoHeaderNamesInAnyCase) {
  EXPECT_EQ(parseClientAddressHeader("x-forwarded-for"), ClientAddressHeader::XForwardedFor);
  EXPECT_EQ(parseClientAddressHeader("X-Real-IP"), ClientAddressHeader::XRealIp);
  // The match ignores case but is otherwise exact: "x-real-ip " fails for its trailing space, and
  // "X-Forwarded" because a mere beginning of a name isn't enough.
  for (std::string_view bad : {"forwarded", "x-real-ip ", "X-Forwarded"}) {
    auto parsed = parseClientAddressHeader(bad);
    // ASSERT rather than EXPECT, because error() in the next check has a meaning only if parsing
    // failed.
    ASSERT_FALSE(parsed) << bad;
    // The message has to repeat the rejected text, so that whoever set the value can recognise it.
    EXPECT_NE(parsed.error().find(std::string(bad)), std::string::npos);
  }
}

// Every host of one IPv6 network shares a key, so a /64 can't pose as countless clients.
TEST(NetworkKey, CutsIpv6AddressesToTheirPrefix) {
  // The prefix is a length in bits and applies to IPv6 addresses alone.
  struct Case {
    std::string address;
    unsigned prefix;
    std::string expected;
  };
  // The bits past the prefix become zero and the result is printed in canonical form without "/n".
  // With 56 bits, three groups and the high byte of the fourth remain: 2ff is 02ff, which becomes
  // 0200 and prints as 200, while 2 is 0002 and vanishes into "::". With 127 bits only the last
  // bit is cleared, so 7 turns into 6 and two neighbours share a key. Text that is no address
  // comes back unchanged.
  const std::vector<Case> cases = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff::", 48, "2001:db8:1::"},
      {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::"},
      {"2001:db8:1:2ff:3:4:5:6", 56, "2001:db8:1:200::"},
      {"2001:db8:1:2:3:4:5:6", 127, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:7", 127, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:7", 128, "2001:db8:1:2:3:4:5:7"},
      {"203.0.113.5", 64, "203.0.113.5"},  // IPv4 stays per address
      {"somewhere", 64, "somewhere"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(networkKey(c.address, c.prefix), c.expected) << c.address << "/" << c.prefix;
}

// A /0 range of either family is enough for trustsAnyAddress, even though "::/0" matches no IPv4
// peer, and it is found behind other entries as well.
TEST(TrustedProxies, TellsAListThatTrustsEveryAddressOrNone) {
  EXPECT_TRUE(parseTrustedProxies("10.0.0.1, 0.0.0.0/0")->trustsAnyAddress());
  EXPECT_TRUE(parseTrustedProxies("::/0")->trustsAnyAddress());
  EXPECT_FALSE(parseTrustedProxies(kDefaultTrustedProxies)->trustsAnyAddress());
  // A lone comma is no error: empty entries are skipped, which leaves a valid list with nothing in
  // it.
  EXPECT_TRUE(parseTrustedProxies(",")->empty());
  EXPECT_FALSE(parseTrustedProxies("10.0.0.1")->empty());
}

// The word "none" parses successfully to a list that trusts nobody. Even a loopback peer, which
// the default list trusts, is then keyed by its own address and its header is ignored.
TEST(GetClientIP, TrustsNoPeerWhenTheListIsEmpty) {
  web::Request request;
  request.remoteAddr = "127.0.0.1:5000";
  request.headers.add("X-Forwarded-For", "203.0.113.5");
  EXPECT_EQ(getClientIP(request, parseTrustedProxies("none").value()), "127.0.0.1");
}

// Here the peer is a bare address without a port, as trusts() takes it, unlike remoteAddr in the
// rows for getClientIP.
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
    // The streamed error() is evaluated only if the assertion fails, which is exactly when there
    // is an error to read.
    ASSERT_TRUE(proxies) << c.list << ": " << proxies.error();
    EXPECT_EQ(proxies->trusts(c.peer), c.trusted) << c.list << " / " << c.peer;
  }
}

TEST(TrustedProxies, NamesTheMalformedEntry) {
  const std::vector<std::string> bad = {"localhost",         "10.0.0.0/33", "::1/129", "10.0.0.0/",
                                        "10.0.0/8",          "10.0.0.0/8x", "[::1]",   "192.0.2.1:80",
                                        "::ffff:10.0.0.0/8", "1.2.3.4/-1"};
  for (const std::string& entry : bad) {
    // The valid first entry shows that one bad entry rejects the whole list instead of being
    // dropped.
    auto proxies = parseTrustedProxies("127.0.0.1, " + entry);
    ASSERT_FALSE(proxies) << entry;
    EXPECT_NE(proxies.error().find("\"" + entry + "\""), std::string::npos) << proxies.error();
  }
}

}  // namespace
}  // namespace web
