#include "web/server/tls_record.hpp"

namespace web {

namespace {

constexpr unsigned char kHandshakeRecord = 0x16;  // RFC 8446 5.1: ContentType handshake
constexpr unsigned char kClientHello = 0x01;      // RFC 8446 4: HandshakeType client_hello
// A TLSPlaintext record carries at most 2^14 bytes (RFC 8446 5.1).
constexpr std::size_t kMaxRecordLength = std::size_t{1} << 14;

unsigned byteAt(std::string_view bytes, std::size_t i) noexcept {
  return static_cast<unsigned char>(bytes[i]);
}

bool upperLetter(unsigned c) noexcept { return c >= 'A' && c <= 'Z'; }

// A request line starts with a method token; every method a browser or tool sends is upper-case letters
// followed by a space ("GET ", "OPTIONS ", "M-SEARCH" aside). Only the bytes received so far are judged.
FirstBytes judgeMethod(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size() && i < kFirstBytesLength && upperLetter(byteAt(bytes, i))) ++i;
  if (i == bytes.size()) return i == kFirstBytesLength ? FirstBytes::NotTls : FirstBytes::NeedMore;
  if (i >= 3 && i < kFirstBytesLength && bytes[i] == ' ') return FirstBytes::PlainHttp;
  return FirstBytes::NotTls;
}

}  // namespace

FirstBytes classifyFirstBytes(std::string_view bytes) noexcept {
  if (bytes.empty()) return FirstBytes::NeedMore;
  if (byteAt(bytes, 0) != kHandshakeRecord)
    return upperLetter(byteAt(bytes, 0)) ? judgeMethod(bytes) : FirstBytes::NotTls;
  // legacy_record_version: 0x0301 in a first ClientHello, 0x0300 to 0x0303 from older stacks.
  if (bytes.size() >= 2 && byteAt(bytes, 1) != 0x03) return FirstBytes::NotTls;
  if (bytes.size() >= 3 && byteAt(bytes, 2) > 0x03) return FirstBytes::NotTls;
  if (bytes.size() >= 5) {
    std::size_t recordLength = byteAt(bytes, 3) << 8 | byteAt(bytes, 4);
    if (recordLength == 0 || recordLength > kMaxRecordLength) return FirstBytes::NotTls;
  }
  if (bytes.size() >= 6 && byteAt(bytes, 5) != kClientHello) return FirstBytes::NotTls;
  if (bytes.size() < kFirstBytesLength) return FirstBytes::NeedMore;
  std::size_t helloLength = byteAt(bytes, 6) << 16 | byteAt(bytes, 7) << 8 | byteAt(bytes, 8);
  if (helloLength > kMaxClientHelloBytes) return FirstBytes::HelloTooLarge;
  return FirstBytes::Handshake;
}

}  // namespace web
