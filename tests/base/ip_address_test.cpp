// IP addresses read from text and written in their one canonical form.
#include "base/ip_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct CanonicalCase {
  std::string name;
  std::string text;
  std::optional<std::string> canonical;  // nothing: not an address
};

TEST(IpAddress, EveryFormGivesTheOneRfc5952Text) {
  const std::vector<CanonicalCase> cases = {
      {"IPv6 upper case and leading zeros", "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"IPv6 longest zero run compressed", "2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"IPv6 first of equal runs compressed", "2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"IPv6 single zero group kept", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"IPv6 trailing dotted quad", "2001:db8::192.0.2.1", "2001:db8::c000:201"},
      {"IPv6 low address not dotted", "::1:2", "::1:2"},
      {"IPv4-mapped as IPv4", "::FFFF:203.0.113.5", "203.0.113.5"},
      {"IPv4-mapped in hex as IPv4", "::ffff:cb00:7105", "203.0.113.5"},
      {"largest IPv6 text", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"IPv4 with leading zeros is no address", "203.0.113.05", std::nullopt},
  };
  for (const CanonicalCase& c : cases) {
    auto address = base::parseIpAddress(c.text);
    // An ASSERT, since the expected text is dereferenced below and must exist whenever an address
    // was parsed.
    ASSERT_EQ(address.has_value(), c.canonical.has_value()) << c.name;
    if (!address) continue;
    std::string text = base::formatIpAddress(*address);
    EXPECT_EQ(text, *c.canonical) << c.name;
    // Holds the limit to real output: eight groups of four digits and seven colons make 39
    // characters, the length of the largest case.
    EXPECT_LE(text.size(), base::kMaxIpAddressText) << c.name;
  }
}

}  // namespace
