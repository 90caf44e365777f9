#pragma once
// A TLS connection as a transport, over the non-blocking socket of a TcpTransport (whose edge-triggered
// readiness it keeps). The first bytes are looked at before OpenSSL sees them: plain HTTP gets a short 400,
// anything that isn't a ClientHello of a size we take is closed. The handshake runs inside the first
// receive or send and has a time limit of its own. Internal to web/.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "web/server/tcp_transport.hpp"
#include "web/server/tls_record.hpp"
#include "web/server/transport.hpp"

struct ssl_st;
struct bio_st;

namespace web {

class TlsContext;

// Everything a TLS client may send before its handshake is done: a ClientHello, a second one after a
// retry request, and its last flight (a few hundred bytes).
inline constexpr std::size_t kMaxHandshakeInputBytes = 2 * (kMaxClientHelloBytes + kFirstBytesLength) + 4096;

// What plain HTTP on the TLS port is answered with before the connection closes.
inline constexpr std::string_view kPlainHttpOnTlsAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This port speaks HTTPS, not HTTP.\r\n";

class TlsTransport final : public Transport {
 public:
  // Takes over an accepted, non-blocking socket to serve TLS on with `context`; the handshake must end
  // within `handshakeLimit`, and `handshakeEnded` is called once when it ends, either way (or the
  // transport closes first). Null, with the socket left open, when OpenSSL has no memory for it.
  static std::unique_ptr<TlsTransport> create(int fd, int sendBufferBytes,
                                              std::shared_ptr<const TlsContext> context,
                                              std::chrono::milliseconds handshakeLimit,
                                              std::move_only_function<void()> handshakeEnded) noexcept;
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  void onReadiness(std::uint32_t events) noexcept override { tcp_.onReadiness(events); }
  bool readable() const noexcept override;
  TransportResult receive(char* data, std::size_t size) noexcept override;
  TransportResult send(std::span<const iovec> pieces, bool more) noexcept override;
  bool canSendFile() const noexcept override { return false; }
  TransportResult sendFile(int file, off_t& offset, std::size_t size, bool& unsupported) noexcept override;
  // Sends close_notify once the handshake is done, then shuts the socket's sending side.
  void shutdownSending() noexcept override;
  void close() noexcept override;
  int fd() const noexcept override { return tcp_.fd(); }
  std::chrono::steady_clock::time_point deadline() const noexcept override;
  bool secure() const noexcept override { return true; }

  // The protocol ALPN selected ("http/1.1"); empty before the handshake or when the client offered none.
  std::string_view protocol() const noexcept;
  // Whether the handshake resumed a session from a ticket.
  bool resumed() const noexcept;

 private:
  enum class State : std::uint8_t { FirstBytes, Handshake, Open, Failed };
  struct Bio;

  TlsTransport(int fd, int sendBufferBytes, std::shared_ptr<const TlsContext> context,
               std::chrono::milliseconds handshakeLimit,
               std::move_only_function<void()> handshakeEnded) noexcept;
  // Goes on with the first bytes and the handshake; a result to give when the caller can't go on yet.
  bool advance(TransportResult& result) noexcept;
  bool readFirstBytes(TransportResult& result) noexcept;
  void answerPlainHttp() noexcept;
  // The result of a failed OpenSSL call that returned `ret`; its errors are cleared.
  TransportResult afterFailure(int ret, bool reading) noexcept;
  void fail() noexcept;
  void endHandshake() noexcept;

  TcpTransport tcp_;
  std::shared_ptr<const TlsContext> context_;
  ssl_st* ssl_ = nullptr;
  State state_ = State::FirstBytes;
  bool waitsToWrite_ = false;  // the last read or handshake step needs the socket writable
  bool moreFollows_ = false;   // the send under way is followed by more at once
  bool closeNotifySent_ = false;
  char first_[kFirstBytesLength]{};
  std::size_t firstLength_ = 0;  // received
  std::size_t firstGiven_ = 0;   // handed to OpenSSL
  std::size_t handshakeInput_ = 0;
  std::chrono::steady_clock::time_point handshakeDeadline_;
  std::move_only_function<void()> handshakeEnded_;
};

}  // namespace web
