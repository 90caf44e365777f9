#include "web/server/tcp_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace web {

namespace {

// sendfile(2) moves at most this much per call anyway; asking for more would only be cut short.
constexpr std::size_t kSendFileStep = std::size_t{1} << 30;

}  // namespace

TcpTransport::TcpTransport(int fd, int sendBufferBytes) noexcept : fd_(fd) {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (sendBufferBytes > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
}

void TcpTransport::onReadiness(std::uint32_t events) noexcept {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerShutDown_ = true;
}

// Readiness is edge-triggered: a read that returns less than asked for, or nothing, means the socket is
// drained, and the next read waits for the next edge instead of trying (and failing) first. A kept-alive
// connection so costs one read per request. Once the peer has shut its side, no edge follows the last
// bytes, so a short read then leaves the socket ready: the next read finds the end of the stream.
TransportResult TcpTransport::receive(char* data, std::size_t size) noexcept {
  if (!readReady_) return TransportResult::blocked(Readiness::Readable);
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < size && !peerShutDown_) readReady_ = false;
      return TransportResult::done(static_cast<std::size_t>(n));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readReady_ = false;
      return TransportResult::blocked(Readiness::Readable);
    }
    return TransportResult::failed();
  }
}

TransportResult TcpTransport::send(std::span<const iovec> pieces, bool more) noexcept {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces.data());
  message.msg_iovlen = pieces.size();
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0) return TransportResult::done(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TransportResult::blocked(Readiness::Writable);
    return TransportResult::failed();
  }
}

TransportResult TcpTransport::sendFile(int file, off_t& offset, std::size_t size,
                                       bool& unsupported) noexcept {
  unsupported = false;
  for (;;) {
    ssize_t n = ::sendfile(fd_, file, &offset, std::min(size, kSendFileStep));
    if (n >= 0) return TransportResult::done(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TransportResult::blocked(Readiness::Writable);
    unsupported = errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    return TransportResult::failed();
  }
}

void TcpTransport::shutdownSending() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpTransport::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string peerAddressText(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN];
  std::string result;
  unsigned port = 0;
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return {};
    result = text;
    port = ntohs(a.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // An IPv4 client of the dual-stack listener is shown as the IPv4 address it is.
      if (!::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text)) return {};
      result = text;
    } else {
      if (!::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text)) return {};
      result.append("[").append(text).append("]");
    }
  } else {
    return {};
  }
  result.push_back(':');
  result.append(std::to_string(port));
  return result;
}

}  // namespace web
