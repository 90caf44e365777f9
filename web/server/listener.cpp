/*
 * Turns a resolved listening address, or a descriptor handed in, into an object that owns the
 * socket, and words system errors for messages. `open` fills in a socket address, then creates,
 * binds and listens in that order; `adopt` checks an existing descriptor and sets its flags
 * instead. Both give back either an object whose destructor closes the descriptor, or an error
 * text. The port and the address text are asked of the kernel at each call rather than stored.
 */
#include "web/server/listener.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace web {

namespace {

// IPv6 goes in brackets so that its own colons stay apart from the one before the port; any other
// family is read as IPv4.
std::string addressText(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    std::string result = "[";
    result.append(text).append("]:").append(std::to_string(ntohs(a.sin6_port)));
    return result;
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  std::string result = text;
  result.append(":").append(std::to_string(ntohs(a.sin_port)));
  return result;
}

// The socket address of a numeric IPv4 or IPv6 address (with an optional "%zone" for link-local ones).
bool socketAddress(const std::string& ip, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  // Zeroed first, so that the fields not set below, such as the flow label and the scope, are 0.
  storage = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  std::string host = ip;
  std::string zone;
  // inet_pton takes no zone, so it is cut off first: "fe80::1%eth0" gives the host "fe80::1" and
  // the zone "eth0".
  if (auto percent = ip.find('%'); percent != std::string::npos) {
    host = ip.substr(0, percent);
    zone = ip.substr(percent + 1);
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return false;
  if (!zone.empty()) {
    // The zone is tried as an interface name first and only then as a decimal index, so "%2" works
    // where no interface is called "2", while "2x" is refused.
    unsigned index = ::if_nametoindex(zone.c_str());
    if (index == 0) {
      char* end = nullptr;
      unsigned long number = std::strtoul(zone.c_str(), &end, 10);
      if (end == zone.c_str() || *end != '\0') return false;
      index = static_cast<unsigned>(number);
    }
    v6.sin6_scope_id = index;
  }
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  length = sizeof v6;
  return true;
}

}  // namespace

// Lower-cases the first letter so that the text reads on after a colon, but leaves a text that
// starts with two capitals, as an abbreviation does.
std::string systemErrorText(int error) {
  std::string text = std::system_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Besides shortages, this takes in network errors: Linux reports those already pending on the new
// connection through accept, and they say nothing about the listening socket. Errors not listed,
// such as EBADF, count as lasting.
bool isTemporaryAcceptError(int error) noexcept {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::expected<ListeningSocket, std::string> ListeningSocket::open(const ListenAddress& address) {
  // `error` is passed by value, so errno is read before close can change it. Pass -1 as `fd` when
  // there is nothing to close.
  auto failure = [&](std::string_view step, int error, int fd) {
    if (fd >= 0) ::close(fd);
    return std::unexpected("listen tcp " + address.text + ": " + std::string(step) + ": " +
                           systemErrorText(error));
  };
  sockaddr_storage storage{};
  socklen_t length = 0;
  int fd = -1;
  if (address.wildcard) {
    // One IPv6 socket that also takes IPv4 clients; where IPv6 is missing, an IPv4 socket.
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(address.port);
    length = sizeof v6;
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int off = 0;
    // Set explicitly because the system-wide default may make IPv6 sockets refuse IPv4 clients. If
    // it can't be turned off, the socket is given up for the IPv4 one below.
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      // The IPv4 address is laid over the same storage, so the IPv6 fields must go first.
      storage = {};
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(address.port);
      length = sizeof v4;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
  } else {
    if (!socketAddress(address.ip, address.port, storage, length))
      return std::unexpected("listen tcp " + address.text + ": invalid address " + address.ip);
    fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return failure("socket", errno, -1);
  int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT; it must be set before bind.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return failure("setsockopt", errno, fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return failure("bind", errno, fd);
  if (::listen(fd, SOMAXCONN) != 0) return failure("listen", errno, fd);
  return ListeningSocket(fd);
}

std::expected<ListeningSocket, std::string> ListeningSocket::adopt(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    ::close(fd);
    return std::unexpected(std::string("listen tcp: the passed socket is not a TCP socket"));
  }
  // Owned from here on, so the error return below closes the descriptor through the destructor.
  ListeningSocket socket(fd);
  int flags = ::fcntl(fd, F_GETFL);
  // The flags already set are read and kept; only O_NONBLOCK is added.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected("listen tcp: the passed socket: " + systemErrorText(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return socket;
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  // Without this check, assigning an object to itself would close its descriptor and leave it with
  // -1.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the kernel, so a socket opened with port 0 reports the port the system chose.
std::uint16_t ListeningSocket::port() const noexcept {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  return 0;
}

std::string ListeningSocket::localText() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  return addressText(local);
}

}  // namespace web
