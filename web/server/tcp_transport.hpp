#pragma once
// A plain TCP connection as a transport. Internal to web/.

#include <string>

#include "web/server/transport.hpp"

namespace web {

class TcpTransport final : public Transport {
 public:
  // Takes over an accepted, non-blocking socket; `sendBufferBytes` > 0 sets the kernel's send buffer.
  TcpTransport(int fd, int sendBufferBytes) noexcept;
  ~TcpTransport() override { close(); }
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  void onReadiness(std::uint32_t events) noexcept override;
  bool readable() const noexcept override { return readReady_; }
  TransportResult receive(char* data, std::size_t size) noexcept override;
  TransportResult send(std::span<const iovec> pieces, bool more) noexcept override;
  bool canSendFile() const noexcept override { return true; }
  TransportResult sendFile(int file, off_t& offset, std::size_t size, bool& unsupported) noexcept override;
  void shutdownSending() noexcept override;
  void close() noexcept override;
  int fd() const noexcept override { return fd_; }

 private:
  int fd_;
  bool readReady_ = true;      // no read has found the socket drained since its last readiness event
  bool peerShutDown_ = false;  // the peer has shut its sending side (or the socket failed)
};

// The peer of a connected socket as "ip:port" ("[v6]:port"; an IPv4-mapped peer as IPv4); empty when it
// can't be had.
std::string peerAddressText(int fd);

}  // namespace web
