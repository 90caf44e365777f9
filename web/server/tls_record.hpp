#pragma once
// What the first bytes on a TLS port say before any of them reach OpenSSL: a TLS handshake of a size we
// take, a ClientHello too large, plain HTTP sent to the wrong port, or something else. Internal to web/.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace web {

// The record header and the handshake header after it: enough to know what the client sends.
inline constexpr std::size_t kFirstBytesLength = 9;
// The largest ClientHello taken: today's browsers send under 2 KiB even with post-quantum key shares; a
// larger one only makes the server buffer and parse more for a stranger.
inline constexpr std::size_t kMaxClientHelloBytes = 16 * 1024;

enum class FirstBytes : std::uint8_t {
  NeedMore,       // fewer than kFirstBytesLength bytes, and nothing decided by them yet
  Handshake,      // a ClientHello of an acceptable size begins
  HelloTooLarge,  // a ClientHello longer than kMaxClientHelloBytes
  PlainHttp,      // a request line's method: an HTTP client on the TLS port
  NotTls,         // anything else
};

// Classifies the first bytes received on a TLS connection (at most kFirstBytesLength are looked at).
FirstBytes classifyFirstBytes(std::string_view bytes) noexcept;

}  // namespace web
