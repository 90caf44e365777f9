#pragma once
// The listening socket: opened from a listening address or adopted from a service manager, and the
// classification of what accept(2) reports. Internal to web/.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>

#include "web/server/listen_address.hpp"

namespace web {

// A non-blocking listening TCP socket, closed with the object.
class ListeningSocket {
 public:
  // Opens, binds and listens on `address`; the error reads like
  // "listen tcp :8080: bind: address already in use".
  static std::expected<ListeningSocket, std::string> open(const ListenAddress& address);
  // Takes over `fd`, a TCP socket another process set listening; closes it even when the result is an error.
  static std::expected<ListeningSocket, std::string> adopt(int fd);

  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ~ListeningSocket();

  int fd() const noexcept { return fd_; }
  // The bound port; 0 when it can't be had.
  std::uint16_t port() const noexcept;
  // The bound address for messages: "[::]:8080", "127.0.0.1:9000".
  std::string localText() const;

 private:
  explicit ListeningSocket(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// A system error's text as our messages write it: "address already in use".
std::string systemErrorText(int error);

// Accept errors that pass: the process or the system is short of something, or one client went wrong.
bool isTemporaryAcceptError(int error) noexcept;
// The process or the system has no descriptor free.
inline bool isDescriptorShortage(int error) noexcept { return error == EMFILE || error == ENFILE; }

}  // namespace web
