/*
 * Turns bytes into unpadded base64url text and back, keeping no state between calls. Encoding
 * packs three bytes into a 24-bit number and reads off four 6-bit digits; decoding shifts digits
 * into an accumulator and takes a byte out once eight bits are there. Decoding is strict: text it
 * accepts is exactly what encoding the result gives.
 */
#include "acme/base64url.hpp"

#include <array>
#include <cstdint>

namespace acme {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                      static_cast<std::uint8_t>(bytes[i + 1]) << 8 | static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1])
                                                                      << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;
}

std::optional<std::string> fromBase64url(std::string_view text) {
  // A rest of one or two bytes takes two or three characters, so no encoding leaves a remainder of
  // 1.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t n = 0;
  int bits = 0;
  for (char c : text) {
    int v = valueOf(c);
    if (v < 0) return std::nullopt;
    n = (n << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // "QQ" gives n = 1040 with 12 bits: 1040 >> 4 is 65, "A", and the 4 bits left are zero. "QR"
    // gives 1041, whose last bit is refused below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((n >> bits) & 0xff);
    }
  }
  // The bits left over must be zero, or two texts would decode to the same bytes.
  if ((n & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace acme
