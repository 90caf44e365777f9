/*
 * Parses address text into sixteen bytes and a family flag, writes it back as text, and matches
 * addresses against ranges. Comparison covers the flag and all sixteen bytes, so an IPv4 value
 * must keep its last twelve bytes zero. A range is stored with its host bits cleared, and contains
 * clears the same bits in a copy of the candidate, which leaves a plain equality test.
 */
#include "base/ip_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace base {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isV4Mapped(const std::array<std::uint8_t, 16>& bytes) noexcept {
  for (std::size_t i = 0; i < kV4MappedPrefix.size(); ++i)
    if (bytes[i] != kV4MappedPrefix[i]) return false;
  return true;
}

unsigned bitLength(const IpAddress& address) noexcept { return address.isV4 ? 32 : 128; }

void clearBitsAfter(IpAddress& address, unsigned prefix) noexcept {
  for (unsigned bit = prefix; bit < 128; ++bit) address.bytes[bit / 8] &= ~(0x80u >> (bit % 8));
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string terminated(text);  // inet_pton wants a terminated string
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
    address.isV4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
  // The IPv4 part of a mapped address sits in bytes 12 to 15; it is moved to the front of a fresh
  // value whose other bytes are zero.
  if (isV4Mapped(address.bytes)) {
    IpAddress v4;
    v4.isV4 = true;
    for (int i = 0; i < 4; ++i) v4.bytes[i] = address.bytes[12 + i];
    return v4;
  }
  return address;
}

std::string formatIpAddress(const IpAddress& address) {
  std::string text;
  text.reserve(kMaxIpAddressText);
  if (address.isV4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += std::to_string(address.bytes[i]);
    }
    return text;
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = address.bytes[2 * i] << 8 | address.bytes[2 * i + 1];
  // The longest run of zero groups, the first on a tie; a single zero group is written as "0".
  std::size_t bestStart = 8, bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < 8 && groups[i] == 0) ++i;
    // Starting from a length of 1 keeps a lone zero group from counting, and the strict comparison
    // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment steps over the last group of the run.
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && !text.ends_with(':')) text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = groups[i] >> shift & 0xF;
      // The last digit is written even when it is zero, so a zero group gives "0" and 0x0db8 gives
      // "db8".
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      text += kHex[digit];
    }
  }
  return text;
}

bool isLoopback(const IpAddress& address) noexcept {
  if (address.isV4) return address.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (address.bytes[i] != 0) return false;
  return address.bytes[15] == 1;
}

bool IpRange::contains(const IpAddress& address) const noexcept {
  if (address.isV4 != base.isV4) return false;
  IpAddress masked = address;
  clearBitsAfter(masked, prefix);
  return masked == base;
}

std::optional<IpRange> parseIpRange(std::string_view text) {
  std::size_t slash = text.find('/');
  std::string_view addressText = text.substr(0, slash);
  bool mapped = false;
  std::optional<IpAddress> address = parseIpAddress(addressText);
  if (!address) return std::nullopt;
  // Text with a colon yields an IPv4 address only through the mapped form, whose prefix counts
  // from the start of 128 bits.
  if (address->isV4 && addressText.find(':') != std::string_view::npos) mapped = true;

  IpRange range;
  range.base = *address;
  range.prefix = bitLength(*address);
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    unsigned prefix = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (mapped) {
      // ::ffff:a.b.c.d/n covers IPv4 addresses only when the prefix reaches into the IPv4 part.
      if (prefix < 96 || prefix > 128) return std::nullopt;
      prefix -= 96;
    }
    if (prefix > bitLength(*address)) return std::nullopt;
    range.prefix = prefix;
  }
  clearBitsAfter(range.base, range.prefix);
  return range;
}

}  // namespace base
