/*
 * A background thread takes loopback connections one at a time, reads each request's head, looks
 * the token up on the board and writes at most one response before closing. The constructor binds
 * and reads the port back before it starts the thread, so the port is known once construction
 * ends. The destructor raises the stop flag and joins before it closes the listener. The board is
 * held by reference and read from that thread, so it must outlive the responder.
 */
#include "http01_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace acmetest {
namespace {

constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
// A validation request is one short head.
constexpr std::size_t kMaxHead = 8192;
constexpr int kReadWaitMs = 5000;

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the test process.
void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<std::size_t>(put);
  }
}

}  // namespace

Http01Responder::Http01Responder(const acme::ChallengeBoard& board, bool wrong)
    : board_(board), wrong_(wrong) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, so the kernel picks a free one, and getsockname below reads back which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  ::listen(listener_, 16);
  thread_ = std::thread([this] { serve(); });
}

Http01Responder::~Http01Responder() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void Http01Responder::serve() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 100 ms timeout bounds how long an idle thread takes to notice the stop flag.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void Http01Responder::answer(int connection) {
  std::string head;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadWaitMs);
  // The size is checked before each read, so a head of 8191 bytes can still grow by 2048, to
  // 10239.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead &&
         std::chrono::steady_clock::now() < until) {
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[2048];
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // "GET /.well-known/acme-challenge/<token> HTTP/1.1"
  std::size_t start = head.find(' ');
  std::size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
  // For "GET /a HTTP/1.1" start is 3 and end is 6, so two characters from index 4 give "/a". With
  // a space missing the path is empty and gets the 404.
  std::string path = end == std::string::npos ? std::string() : head.substr(start + 1, end - start - 1);
  std::optional<std::string> body;
  if (path.starts_with(kPrefix)) body = board_.httpAnswer(path.substr(kPrefix.size()));
  if (!body) {
    sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (wrong_) {
    *body = "not-the-token.not-the-thumbprint";
  } else {
    ++answered_;
  }
  sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body);
}

}  // namespace acmetest
