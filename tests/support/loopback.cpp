/*
 * Runs a real HTTP server on a thread of its own and talks to it over plain sockets, so tests
 * control the exact bytes sent. RawClient gathers whatever arrives in one buffer: read() cuts
 * complete answers off its front, and closedWithin() leaves there what came before the close. Both
 * wait through fill(), which holds them to a deadline and records whether it ended by timeout or
 * by the connection. RunningServer starts serving in its constructor, and its result may be read
 * only once the thread has been joined.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

namespace testsupport {

bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating an IPv6 socket can succeed on a machine where ::1 isn't configured; only the bind
  // shows that the address is usable.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t freeDualStackPort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Has to be switched off before bind; an IPv6-only socket would not notice a port that is
    // taken on IPv4.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t length = sizeof a;
    // The bind asks for port 0, and getsockname then writes the port the kernel chose back into
    // `a`.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      ::close(fd);
      return ntohs(a.sin6_port);
    }
    ::close(fd);
  }
  // Reached when IPv6 sockets can't be made or bound. If this attempt fails too, the result is 0.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Names are stored in lower case and compared exactly, so "Content-Length" would find nothing. For
// a repeated field this gives just one of its values; use `fields` to see them all.
std::optional<std::string> Answer::field(const std::string& lowerName) const {
  auto it = fields.find(lowerName);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

RawClient::RawClient(std::uint16_t port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Sends small pieces at once instead of letting the kernel hold them back to merge them, which
  // matters to tests that split a request.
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
  // A failed connect is reported only here, so tests check connected().
  connected_ = rc == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
// closed by the peer into a false result instead of a SIGPIPE that would end the test program.
bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Answer> RawClient::read(bool headRequest, std::chrono::milliseconds wait) {
  // One deadline covers the head and the body together; it doesn't start again with each piece
  // received.
  auto until = std::chrono::steady_clock::now() + wait;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(until)) return std::nullopt;
  Answer answer;
  // Keeps the last field's line feed but not the blank line, so each line in the loop below ends
  // in "\r\n". The buffer drops all four bytes of the separator, and anything after this answer
  // stays for the next read().
  answer.head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  std::string_view head = answer.head;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11.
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
  // Interim 1xx answers and answers to HEAD have no body, so their length stays 0. So does that of
  // an answer without Content-Length, whose further bytes remain in the buffer.
  if (auto cl = answer.field("content-length"); cl && !headRequest && answer.status >= 200)
    length = std::stoul(*cl);
  while (buffer_.size() < length)
    if (!fill(until)) return std::nullopt;
  answer.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return answer;
}

bool RawClient::closedWithin(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Data that arrives only makes the loop go on. When fill() gives up, timedOut_ tells a quiet
    // open connection from a closed one.
    if (!fill(until)) return !timedOut_;
  }
}

bool RawClient::fill(std::chrono::steady_clock::time_point until) {
  timedOut_ = false;
  // Rounds down to whole milliseconds, so less than one left counts as timed out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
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
  // 0 is an orderly close and a negative value an error such as a reset. Both leave timedOut_
  // false, which closedWithin() takes as closed.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

web::Response textAnswer(std::string body) {
  web::Response response;
  response.headers.set("Content-Type", "text/plain");
  response.body = std::move(body);
  return response;
}

RunningServer::RunningServer(const web::Router& router, web::ServerOptions options,
                             std::string_view address) {
  auto listened = web::HttpServer::listen(address, router, std::move(options));
  if (!listened) {
    // A constructor can't return the error, so the test is marked failed and the object stays
    // without a server: port() is then 0, and server() must not be called.
    ADD_FAILURE() << listened.error();
    return;
  }
  server_ = std::move(*listened);
  // Started last, because the thread uses server_ at once. It holds `this`, so the object must
  // stay where it is until the join.
  thread_ = std::thread([this] { result_ = server_->serve(); });
}

web::ServerOptions RunningServer::defaultOptions() {
  web::ServerOptions options;
  options.threads = 2;
  options.stopOnSignals = false;
  return options;
}

// Joining before result_ is read keeps the two threads from touching it at the same time. A second
// call, such as the destructor's after a test's own, finds nothing to join and returns the same
// result.
std::expected<void, std::string> RunningServer::stopAndWait() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace testsupport
