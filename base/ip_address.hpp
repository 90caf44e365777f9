#pragma once
// IP addresses and CIDR ranges, for deciding which peers are trusted proxies and which hosts bypass a proxy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct IpAddress {
  bool isV4 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address written as dotted IPv4 or as IPv6 (no brackets, no zone, no port), or nothing. An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) gives the IPv4 address, so both forms compare alike.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The longest text formatIpAddress gives: eight groups of four hex digits and seven colons.
inline constexpr std::size_t kMaxIpAddressText = 39;

// The canonical text: IPv4 dotted decimal; IPv6 as RFC 5952 writes it (lower-case hex without leading zeros,
// the longest run of two or more zero groups, the first of equal runs, written "::").
std::string formatIpAddress(const IpAddress& address);

// Whether the address is on a loopback network: 127.0.0.0/8 or ::1.
bool isLoopback(const IpAddress& address) noexcept;

struct IpRange {
  IpAddress base;       // with the bits beyond the prefix cleared
  unsigned prefix = 0;  // the number of leading bits that must match

  // Whether `address` lies in the range; an IPv4 address is never in an IPv6 range or the other way round.
  bool contains(const IpAddress& address) const noexcept;
};

// "a.b.c.d/n", "x::y/n", or a single address (a range of one), or nothing. Host bits beyond the prefix are
// allowed and ignored. An IPv4-mapped IPv6 range with a prefix of at least 96 becomes the IPv4 range.
std::optional<IpRange> parseIpRange(std::string_view text);

}  // namespace base
