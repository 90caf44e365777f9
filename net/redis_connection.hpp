#pragma once
// One connection to a Redis (or Valkey) server for short commands, each bounded in time: connecting (TCP,
// then TLS for rediss://, the certificate checked against the system's roots), AUTH and SELECT as the URL
// says, then one command and its reply at a time. Blocking: made for a thread of its own, never an event
// loop.

#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/redis_url.hpp"

namespace net {

// A store on the local network connects and answers within a millisecond or two: these leave room for a busy
// one while keeping a caller's wait short when it is gone.
inline constexpr std::chrono::milliseconds kDefaultRedisConnectTimeout{300};
inline constexpr std::chrono::milliseconds kDefaultRedisCommandTimeout{200};

struct RedisConnectOptions {
  // Looking up the host is not bounded (prefer an address); the TCP connect and the TLS handshake together.
  std::chrono::milliseconds connectTimeout = kDefaultRedisConnectTimeout;
  // Each command, AUTH and SELECT too: from the first byte sent to the last byte of its reply.
  std::chrono::milliseconds commandTimeout = kDefaultRedisCommandTimeout;
  // rediss://: a PEM file of roots trusted besides the system's (a private CA), or empty.
  std::string extraCaFile;
};

struct RedisReply {
  enum class Type { Status, Error, Integer, String, Nil, Array };
  Type type = Type::Nil;
  std::string text;                  // of a Status, Error or String
  long long integer = 0;             // of an Integer
  std::vector<RedisReply> elements;  // of an Array, in order (nested arrays too)
};

// Why a connection could not be opened: the server out of reach (for now), or refusing us (a set-up slip
// that waiting won't mend: a wrong password, a database out of range, a certificate that fails the check).
struct RedisFailure {
  enum class Kind { Unreachable, Refused };
  Kind kind = Kind::Unreachable;
  std::string message;
};

namespace detail {
struct RedisIo;  // the socket, its TLS session and the reply parser
}

class RedisConnection {
 public:
  // Connects to `url` and logs in (AUTH with the URL's user and password, SELECT its database), each step
  // within its time limit. An error reply of the server is a refusal carrying the server's own text.
  static std::expected<std::unique_ptr<RedisConnection>, RedisFailure> open(
      const RedisUrl& url, const RedisConnectOptions& options);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and waits for its whole reply within the command time limit. An error reply is a reply;
  // a time-out, a closed connection or a garbled reply is a failure, and the connection is broken from then
  // on (a reply may still be on its way).
  std::expected<RedisReply, std::string> command(std::initializer_list<std::string_view> arguments);

  // Whether a failure has made the connection useless.
  bool broken() const noexcept { return broken_; }
  // Whether that failure was the server closing the connection (as a restarted server does), not a time-out.
  bool closedByServer() const noexcept { return closedByServer_; }

 private:
  RedisConnection(std::unique_ptr<detail::RedisIo> io, std::chrono::milliseconds commandTimeout);

  std::unique_ptr<detail::RedisIo> io_;
  std::chrono::milliseconds commandTimeout_;
  bool broken_ = false;
  bool closedByServer_ = false;
};

}  // namespace net
