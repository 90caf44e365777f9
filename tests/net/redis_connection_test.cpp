// One connection to a Redis server, against a stand-in on loopback that answers a command with fixed bytes:
// every kind of reply, and the failures that break the connection (garbled, too long, silent, closed), each
// within the command's time limit.

#include "net/redis_connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

// Takes one connection, reads the command, writes `answer` (none when empty), and closes it or keeps it open
// until the test is done.
class OneAnswerServer {
 public:
  OneAnswerServer(std::string answer, bool close) : answer_(std::move(answer)), close_(close) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  // Every case connects and sends its command, so the thread has ended or is about to.
  ~OneAnswerServer() {
    thread_.join();
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    peer_ = ::accept(listener_, nullptr, nullptr);
    if (peer_ < 0) return;
    char buffer[256];
    if (::recv(peer_, buffer, sizeof buffer, 0) <= 0) return;
    for (std::size_t sent = 0; sent < answer_.size();) {
      ssize_t n = ::send(peer_, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    if (close_) ::shutdown(peer_, SHUT_RDWR);
  }

  std::string answer_;
  bool close_;
  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RedisConnection, EachKindOfReplyAndEachFailureWithinTheTimeLimit) {
  struct Case {
    std::string name;
    std::string answer;
    bool close;
    bool replied;
    RedisReply::Type type;
    std::string text;  // of the reply, or a part of the failure
    bool closedByServer;
  };
  const std::vector<Case> cases = {
      {"status", "+OK\r\n", false, true, RedisReply::Type::Status, "OK", false},
      {"error", "-ERR no such thing\r\n", false, true, RedisReply::Type::Error, "ERR no such thing", false},
      {"integer", ":42\r\n", false, true, RedisReply::Type::Integer, "", false},
      {"string", "$4\r\ndone\r\n", false, true, RedisReply::Type::String, "done", false},
      {"nil", "$-1\r\n", false, true, RedisReply::Type::Nil, "", false},
      {"in pieces then closed", "$4\r\ndo", true, false, {}, "closed", true},
      {"garbled", "?what\r\n", false, false, {}, "garbled", false},
      {"too long", "$2000000\r\n" + std::string(1'100'000, 'x'), false, false, {}, "longer than", false},
      {"silent", "", false, false, {}, "no answer within 300 ms", false},
      {"closed", "", true, false, {}, "closed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswerServer server(c.answer, c.close);
    RedisUrl url;
    url.host = "127.0.0.1";
    url.port = server.port();
    RedisConnectOptions options;
    options.commandTimeout = 300ms;
    auto connection = RedisConnection::open(url, options);
    ASSERT_TRUE(connection) << connection.error().message;
    auto began = std::chrono::steady_clock::now();
    auto reply = (*connection)->command({"GET", "k"});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_EQ(reply.has_value(), c.replied) << (reply ? reply->text : reply.error());
    EXPECT_EQ((*connection)->broken(), !c.replied);
    if (!reply) {
      EXPECT_NE(reply.error().find(c.text), std::string::npos) << reply.error();
      EXPECT_EQ((*connection)->closedByServer(), c.closedByServer);
      EXPECT_FALSE((*connection)->command({"PING"}));  // broken for good
      continue;
    }
    EXPECT_EQ(reply->type, c.type);
    EXPECT_EQ(reply->text, c.text);
    EXPECT_EQ(reply->integer, c.type == RedisReply::Type::Integer ? 42 : 0);
  }
}

TEST(RedisConnection, AnArrayReplyKeepsItsElementsInOrderNestedOnesToo) {
  OneAnswerServer server("*3\r\n$5\r\nchain\r\n$-1\r\n*2\r\n:7\r\n+OK\r\n", false);
  RedisUrl url;
  url.host = "127.0.0.1";
  url.port = server.port();
  auto connection = RedisConnection::open(url, {});
  ASSERT_TRUE(connection) << connection.error().message;
  auto reply = (*connection)->command({"HMGET", "k", "a", "b", "c"});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->type, RedisReply::Type::Array);
  ASSERT_EQ(reply->elements.size(), 3u);
  EXPECT_EQ(reply->elements[0].text, "chain");
  EXPECT_EQ(reply->elements[1].type, RedisReply::Type::Nil);
  ASSERT_EQ(reply->elements[2].elements.size(), 2u);
  EXPECT_EQ(reply->elements[2].elements[0].integer, 7);
  EXPECT_EQ(reply->elements[2].elements[1].text, "OK");
}

TEST(RedisConnection, NothingListeningIsOutOfReach) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  RedisUrl url;
  url.host = "127.0.0.1";
  url.port = ntohs(address.sin_port);
  auto connection = RedisConnection::open(url, {});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, RedisFailure::Kind::Unreachable);
  EXPECT_NE(connection.error().message.find("Connection refused"), std::string::npos)
      << connection.error().message;
}

}  // namespace
}  // namespace net
