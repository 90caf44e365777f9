#pragma once
// Test helpers for the HTTP server: a server on a loopback port run by a fixture, and a raw client that
// sends exact bytes and reads answers with a bounded wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "web/server/http_server.hpp"

namespace webtest {

// How long a test waits for bytes that should come; only a broken server makes a test wait this long.
inline constexpr std::chrono::milliseconds patience{5000};

struct Answer {
  int status = 0;
  std::string head;                                // status line and fields, as received
  std::multimap<std::string, std::string> fields;  // names in lower case
  std::string body;

  std::optional<std::string> field(const std::string& lowerName) const {
    auto it = fields.find(lowerName);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

class RawClient {
 public:
  // Connects to `port` on 127.0.0.1, or on ::1 when `ipv6`; port 0 only makes the socket.
  explicit RawClient(std::uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (port == 0) return;
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; `headRequest`: the answer has no body whatever its Content-Length says. Empty when the
  // connection closed or nothing complete came within `wait`.
  std::optional<Answer> read(bool headRequest = false, std::chrono::milliseconds wait = patience) {
    auto until = std::chrono::steady_clock::now() + wait;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    Answer answer;
    answer.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::string_view head = answer.head;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    answer.status = std::stoi(std::string(statusLine.substr(9, 3)));
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      std::size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head.remove_prefix(e + 2);
      std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer.fields.emplace(name, std::string(value));
    }
    std::size_t length = 0;
    if (auto cl = answer.field("content-length"); cl && !headRequest && answer.status >= 200)
      length = std::stoul(*cl);
    while (buffer_.size() < length)
      if (!fill(until)) return std::nullopt;
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  // True when the server closes the connection (end of stream or reset) within `wait`; what it still sent
  // is kept in `rest()`.
  bool closedWithin(std::chrono::milliseconds wait = patience) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (!fill(until)) return !timedOut_;
    }
  }

  const std::string& rest() const { return buffer_; }

 private:
  // Reads more into the buffer; false at the end of the stream, on an error or when `until` passed.
  bool fill(std::chrono::steady_clock::time_point until) {
    timedOut_ = false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      timedOut_ = true;
      return false;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timedOut_ = false;
  std::string buffer_;
};

// A server with a given route table on 127.0.0.1 (or another address), serving on a thread of its own.
class RunningServer {
 public:
  RunningServer(const web::Router& router, web::ServerOptions options = defaultOptions(),
                std::string_view address = "127.0.0.1:0") {
    auto listened = web::HttpServer::listen(address, router, std::move(options));
    if (!listened) {
      ADD_FAILURE() << listened.error();
      return;
    }
    server_ = std::move(*listened);
    thread_ = std::thread([this] { result_ = server_->serve(); });
  }
  ~RunningServer() { stopAndWait(); }

  static web::ServerOptions defaultOptions() {
    web::ServerOptions options;
    options.threads = 2;
    options.stopOnSignals = false;
    return options;
  }

  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  web::HttpServer& server() { return *server_; }

  // Stops the server and waits for serve() to return; its result.
  std::expected<void, std::string> stopAndWait() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread thread_;
  std::expected<void, std::string> result_;
};

}  // namespace webtest
