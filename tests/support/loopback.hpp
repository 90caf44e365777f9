#pragma once
// Loopback helpers: a server with a given route table on a loopback port, a raw client that sends exact bytes
// and reads answers with a bounded wait, and a port probe that binds the way the server does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "web/server/http_server.hpp"

namespace testsupport {

// How long a test waits for bytes that should come; only a broken server makes a test wait this long.
inline constexpr std::chrono::milliseconds patience{5000};

// True where this machine has an IPv6 loopback address to bind.
bool ipv6Loopback();

// A TCP port that was free a moment ago on every interface, IPv6 and IPv4 alike: probed by binding [::]:0
// with IPv4 clients taken as well, as the server binds (0.0.0.0:0 where there is no IPv6). A port another
// process holds on any one loopback address fails that probe, so it isn't handed out.
std::uint16_t freeDualStackPort();

struct Answer {
  int status = 0;
  std::string head;                                // status line and fields, as received
  std::multimap<std::string, std::string> fields;  // names in lower case
  std::string body;

  std::optional<std::string> field(const std::string& lowerName) const;
};

class RawClient {
 public:
  // Connects to `port` on 127.0.0.1, or on ::1 when `ipv6`; port 0 only makes the socket.
  explicit RawClient(std::uint16_t port, bool ipv6 = false);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes);

  // Reads one answer; `headRequest`: the answer has no body whatever its Content-Length says. Empty when the
  // connection closed or nothing complete came within `wait`.
  std::optional<Answer> read(bool headRequest = false, std::chrono::milliseconds wait = patience);

  // True when the server closes the connection (end of stream or reset) within `wait`; what it still sent
  // is kept in `rest()`.
  bool closedWithin(std::chrono::milliseconds wait = patience);

  const std::string& rest() const { return buffer_; }

 private:
  // Reads more into the buffer; false at the end of the stream, on an error or when `until` passed.
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  bool connected_ = false;
  bool timedOut_ = false;
  std::string buffer_;
};

// A 200 answer with `body` as text/plain, as test handlers give.
web::Response textAnswer(std::string body);

// A server with a given route table on 127.0.0.1 (or another address), serving on a thread of its own.
class RunningServer {
 public:
  RunningServer(const web::Router& router, web::ServerOptions options = defaultOptions(),
                std::string_view address = "127.0.0.1:0");
  ~RunningServer() { stopAndWait(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Two threads, no signal handling.
  static web::ServerOptions defaultOptions();

  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  web::HttpServer& server() { return *server_; }

  // Stops the server and waits for serve() to return; its result.
  std::expected<void, std::string> stopAndWait();

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread thread_;
  std::expected<void, std::string> result_;
};

}  // namespace testsupport
