/*
 * Opens a connection to a Redis server, over TLS if the URL asks for it, and runs one command at a
 * time on it. Opening connects the socket, does the TLS handshake, then logs in and selects the
 * database through the same command path that callers use. The socket never blocks: each read or
 * write is tried first, and when it can't proceed the code polls for what is left until a
 * deadline. Commands are formatted and replies parsed by hiredis, while the bytes are moved here.
 * Any failure below the level of a reply marks the connection broken for good.
 */
#include "net/redis_connection.hpp"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// Far more than any reply to the short commands this is for; a server sending more is not trusted further.
constexpr std::size_t kMaxReplyBytes = 1 << 20;
// How much is read from the socket at once.
constexpr std::size_t kReadChunkBytes = 16 * 1024;

// Closed means that the connection ended or the socket reported an error, Failed that TLS or the
// protocol went wrong. From afterTls, Done means only that the call should be repeated after a
// wait.
enum class IoStatus { Done, TimedOut, Closed, Failed };

struct IoResult {
  IoStatus status = IoStatus::Done;
  std::string message;
};

std::string millisText(std::chrono::milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// OpenSSL's error queue as one line, emptied.
std::string tlsErrorText() {
  std::string text;
  // ERR_get_error removes each entry it returns, so the loop ends with the queue empty and a later
  // failure on this thread does not report these errors again.
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text.append("; ");
    text.append(buffer.data());
  }
  return text.empty() ? std::string("TLS failure") : text;
}

// startTls needs to know this because a certificate is checked differently for an address than for
// a name.
bool isIpAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};

// Copies a hiredis reply, nested arrays included, so that the original can be freed at once. Reply
// types without a case of their own come out as Nil.
RedisReply convert(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = reply.integer;
      return out;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) out.elements.push_back(convert(*reply.element[i]));
      return out;
    default:
      out.type = RedisReply::Type::Nil;
      return out;
  }
  // Copied by length and not up to a NUL, so binary values stay whole.
  if (reply.str != nullptr) out.text.assign(reply.str, reply.len);
  return out;
}

}  // namespace

namespace detail {

// Owns the socket, the TLS objects and the reply parser, so that an early return while opening
// releases whatever exists by then. SSL_set_fd leaves closing the descriptor to its owner, so it
// is closed only here.
struct RedisIo {
  ~RedisIo() {
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
    if (reader != nullptr) redisReaderFree(reader);
  }

  // Waits until `events` can be done on the socket; false when the deadline passed first.
  bool waitFor(short events, Clock::time_point deadline) const {
    for (;;) {
      // Rounded up, so that a remaining 0.4 ms polls for 1 ms and does not count as already over.
      // The time left is worked out anew on each pass, so interruptions by signals can't extend
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd, events, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the next read or write reports the error itself
    }
  }

  // What a TLS call's failure asks for: waiting for the socket, or the end.
  IoResult afterTls(int result, short& waitEvents) const {
    // The direction to wait for comes from TLS, not from the caller: a read may first have to
    // write, and a write may first have to read.
    switch (SSL_get_error(ssl, result)) {
      case SSL_ERROR_WANT_READ:
        waitEvents = POLLIN;
        return {};
      case SSL_ERROR_WANT_WRITE:
        waitEvents = POLLOUT;
        return {};
      case SSL_ERROR_ZERO_RETURN:
        return {IoStatus::Closed, "the server closed the connection"};
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        return {IoStatus::Closed, errno != 0 ? std::string(std::strerror(errno))
                                             : std::string("the server closed the connection")};
      default:
        return {IoStatus::Failed, tlsErrorText()};
    }
  }

  // Sends everything or fails; after a failure part of the data may already have gone out.
  IoResult sendAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      short waitEvents = POLLOUT;
      if (ssl != nullptr) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there would
        // make a mere wait look like a failure.
        ERR_clear_error();
        // When TLS has to wait, `data` is left unchanged, because OpenSSL expects the repeated
        // SSL_write to have the same arguments.
        int sent = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (sent > 0) {
          data.remove_prefix(static_cast<std::size_t>(sent));
          continue;
        }
        IoResult result = afterTls(sent, waitEvents);
        if (result.status != IoStatus::Done) return result;
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
        // default action of SIGPIPE would end the process.
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          data.remove_prefix(static_cast<std::size_t>(sent));
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
          return {IoStatus::Closed, std::strerror(errno)};
      }
      // The message stays empty because command() words the timeout itself, with the limit in it.
      if (!waitFor(waitEvents, deadline)) return {IoStatus::TimedOut, ""};
    }
    return {};
  }

  // Reads what has come, at least one byte, into `buffer`; `received` says how much.
  IoResult receiveSome(std::array<char, kReadChunkBytes>& buffer, std::size_t& received,
                       Clock::time_point deadline) {
    // Reads before it polls, and must: TLS may already hold decrypted bytes from an earlier
    // record, which poll can't see, so polling first could wait for data that is already here.
    for (;;) {
      short waitEvents = POLLIN;
      if (ssl != nullptr) {
        ERR_clear_error();
        int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (got > 0) {
          received = static_cast<std::size_t>(got);
          return {};
        }
        IoResult result = afterTls(got, waitEvents);
        if (result.status != IoStatus::Done) return result;
      } else {
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
          received = static_cast<std::size_t>(got);
          return {};
        }
        // Zero bytes from recv is the peer's orderly end of the stream, for which errno says
        // nothing.
        if (got == 0) return {IoStatus::Closed, "the server closed the connection"};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Closed, std::strerror(errno)};
      }
      if (!waitFor(waitEvents, deadline)) return {IoStatus::TimedOut, ""};
    }
  }

  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  redisReader* reader = nullptr;
};

}  // namespace detail

namespace {

using detail::RedisIo;

// For failures to get through: lookup, connecting, timeouts, and a login command that got no
// usable reply.
std::unexpected<RedisFailure> unreachable(std::string message) {
  return std::unexpected(RedisFailure{RedisFailure::Kind::Unreachable, std::move(message)});
}
// For failures where trying the same settings again meets the same check: TLS setup, the
// certificate, the handshake itself, or an error reply to a login command.
std::unexpected<RedisFailure> refused(std::string message) {
  return std::unexpected(RedisFailure{RedisFailure::Kind::Refused, std::move(message)});
}

// Tries each address of the host in turn until one takes the connection or the deadline passes.
std::expected<void, RedisFailure> connectSocket(RedisIo& io, const RedisUrl& url, Clock::time_point deadline,
                                                std::chrono::milliseconds limit) {
  // The family is left unspecified, so both IPv4 and IPv6 addresses can be returned.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url.port);
  if (int error = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); error != 0)
    return unreachable("can't look up " + url.host + ": " + ::gai_strerror(error));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the wait
    // can be held to the deadline.
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Stored at once so that RedisIo closes it on any return below. A failed attempt puts -1 back
    // as it closes, or the same number would be closed a second time.
    io.fd = fd;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = std::strerror(errno);
        ::close(std::exchange(io.fd, -1));
        continue;
      }
      // The deadline is shared by all addresses, so running out of time on one ends the whole
      // attempt and leaves none for the next.
      if (!io.waitFor(POLLOUT, deadline))
        return unreachable("connecting timed out after " + millisText(limit));
      // Writable means that connecting has finished, not that it worked. SO_ERROR gives the
      // outcome: a refused connection, for example, shows up here and moves on to the next
      // address.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        lastError = std::strerror(error);
        ::close(std::exchange(io.fd, -1));
        continue;
      }
    }
    int on = 1;  // commands are small and each waits for its reply
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {};
  }
  // Only the reason of the last address that failed is reported.
  return unreachable("can't connect: " + lastError);
}

// TLS over the connected socket, the server's certificate checked for the URL's host.
std::expected<void, RedisFailure> startTls(RedisIo& io, const RedisUrl& url,
                                           const RedisConnectOptions& options, Clock::time_point deadline) {
  ERR_clear_error();
  io.context = SSL_CTX_new(TLS_client_method());
  if (io.context == nullptr) return refused("can't set up TLS: " + tlsErrorText());
  SSL_CTX_set_min_proto_version(io.context, TLS1_2_VERSION);
  // Makes a certificate that fails the check end the handshake; a client's default is to carry on
  // regardless.
  SSL_CTX_set_verify(io.context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(io.context) != 1)
    return refused("can't load the system's certificate roots: " + tlsErrorText());
  // These roots are added to the system's and do not replace them.
  if (!options.extraCaFile.empty() &&
      SSL_CTX_load_verify_locations(io.context, options.extraCaFile.c_str(), nullptr) != 1)
    return refused("can't load the roots in " + options.extraCaFile + ": " + tlsErrorText());
  io.ssl = SSL_new(io.context);
  if (io.ssl == nullptr || SSL_set_fd(io.ssl, io.fd) != 1)
    return refused("can't set up TLS: " + tlsErrorText());
  // An address is matched against the certificate's IP entries and is not sent as the server name,
  // which may only be a DNS name. For a name two separate settings are needed: one tells the
  // server which certificate to present, the other checks that it was issued for this host.
  // Without the second, a valid certificate for another host would pass.
  if (isIpAddress(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(io.ssl), url.host.c_str());
  } else {
    // SSL_set_tlsext_host_name, without the macro's C cast.
    SSL_ctrl(io.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(url.host.c_str()));
    SSL_set1_host(io.ssl, url.host.c_str());
  }
  // On a non-blocking socket the handshake takes several calls, each going on where the last one
  // stopped, all within the deadline that connecting already drew on.
  for (;;) {
    ERR_clear_error();
    int result = SSL_connect(io.ssl);
    if (result == 1) return {};
    short waitEvents = POLLIN;
    IoResult outcome = io.afterTls(result, waitEvents);
    if (outcome.status == IoStatus::Failed) {
      // The verification result names the actual reason, such as an expired certificate, where the
      // error queue only says that verification failed.
      long verified = SSL_get_verify_result(io.ssl);
      if (verified != X509_V_OK)
        return refused("the server's certificate was refused: " +
                       std::string(X509_verify_cert_error_string(verified)));
      return refused("the TLS handshake failed: " + outcome.message);
    }
    if (outcome.status != IoStatus::Done) return unreachable("the TLS handshake failed: " + outcome.message);
    if (!io.waitFor(waitEvents, deadline))
      return unreachable("the TLS handshake timed out after " + millisText(options.connectTimeout));
  }
}

}  // namespace

RedisConnection::RedisConnection(std::unique_ptr<RedisIo> io, std::chrono::milliseconds commandTimeout)
    : io_(std::move(io)), commandTimeout_(commandTimeout) {}

// Defined here, where RedisIo is a complete type, as unique_ptr needs in order to delete it.
RedisConnection::~RedisConnection() = default;

// The connect timeout covers the socket and the TLS handshake together; each login command then
// has the command timeout to itself. On any failure the half-open connection is released on
// return.
std::expected<std::unique_ptr<RedisConnection>, RedisFailure> RedisConnection::open(
    const RedisUrl& url, const RedisConnectOptions& options) {
  auto io = std::make_unique<RedisIo>();
  io->reader = redisReaderCreate();
  if (io->reader == nullptr) return unreachable("out of memory");
  Clock::time_point deadline = Clock::now() + options.connectTimeout;
  if (auto connected = connectSocket(*io, url, deadline, options.connectTimeout); !connected)
    return std::unexpected(connected.error());
  if (url.tls) {
    if (auto secured = startTls(*io, url, options, deadline); !secured)
      return std::unexpected(secured.error());
  }
  std::unique_ptr<RedisConnection> connection(new RedisConnection(std::move(io), options.commandTimeout));
  // Runs one login command and sorts its failure: no usable reply counts as unreachable, an error
  // reply from the server as refused.
  auto logIn = [&](std::string_view step,
                   std::initializer_list<std::string_view> arguments) -> std::expected<void, RedisFailure> {
    auto reply = connection->command(arguments);
    if (!reply) return unreachable(std::string(step) + ": " + reply.error());
    if (reply->type == RedisReply::Type::Error) return refused(std::string(step) + ": " + reply->text);
    return {};
  };
  // AUTH comes before SELECT because a server that asks for a password rejects other commands
  // until then. A user name without a password is not sent.
  if (!url.password.empty()) {
    auto authenticated = url.user.empty() ? logIn("AUTH", {"AUTH", url.password})
                                          : logIn("AUTH", {"AUTH", url.user, url.password});
    if (!authenticated) return std::unexpected(authenticated.error());
  }
  // A new connection starts in database 0, so selecting it would only cost a round trip.
  if (url.database != 0) {
    std::string database = std::to_string(url.database);
    if (auto selected = logIn("SELECT " + database, {"SELECT", database}); !selected)
      return std::unexpected(selected.error());
  }
  return connection;
}

// Sends one command and waits for its reply. An error reply from the server is returned as a
// normal value and leaves the connection usable.
std::expected<RedisReply, std::string> RedisConnection::command(
    std::initializer_list<std::string_view> arguments) {
  if (broken_) return std::unexpected("the connection is broken");
  auto fail = [this](IoStatus status, std::string message) {
    // Once broken, the connection takes no more commands: after a timeout, say, the late reply
    // could still arrive and would be taken for the answer to the next command.
    broken_ = true;
    closedByServer_ = status == IoStatus::Closed;
    return std::unexpected(status == IoStatus::TimedOut ? "no answer within " + millisText(commandTimeout_)
                                                        : std::move(message));
  };
  // Lengths go along with the pointers because a string_view need not end in a NUL; arguments may
  // therefore hold spaces or any other byte.
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  for (std::string_view argument : arguments) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* formatted = nullptr;
  int length =
      redisFormatCommandArgv(&formatted, static_cast<int>(pointers.size()), pointers.data(), lengths.data());
  if (length < 0 || formatted == nullptr) return fail(IoStatus::Failed, "out of memory");
  std::unique_ptr<char, decltype(&redisFreeCommand)> command(formatted, &redisFreeCommand);

  // One deadline for sending and for the whole reply, so a server that trickles bytes can't
  // stretch it.
  Clock::time_point deadline = Clock::now() + commandTimeout_;
  if (IoResult sent = io_->sendAll({formatted, static_cast<std::size_t>(length)}, deadline);
      sent.status != IoStatus::Done)
    return fail(sent.status, sent.message);
  std::array<char, kReadChunkBytes> buffer;
  for (std::size_t total = 0;;) {
    void* parsed = nullptr;
    // Without a complete reply the reader returns REDIS_OK and leaves `parsed` null, and the loop
    // goes on to read more. A long reply is thus put together over several passes.
    if (redisReaderGetReply(io_->reader, &parsed) != REDIS_OK)
      return fail(IoStatus::Failed, std::string("a garbled reply: ") + io_->reader->errstr);
    if (parsed != nullptr) {
      std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(parsed));
      return convert(*reply);
    }
    std::size_t received = 0;
    if (IoResult got = io_->receiveSome(buffer, received, deadline); got.status != IoStatus::Done)
      return fail(got.status, got.message);
    total += received;
    // Checked before the bytes are parsed, and counted for each command separately. The limit is
    // 1,048,576 bytes: 64 full chunks of 16,384 just fit, and one byte more fails the command and
    // breaks the connection.
    if (total > kMaxReplyBytes)
      return fail(IoStatus::Failed, "a reply longer than " + std::to_string(kMaxReplyBytes) + " bytes");
    if (redisReaderFeed(io_->reader, buffer.data(), received) != REDIS_OK)
      return fail(IoStatus::Failed, std::string("a garbled reply: ") + io_->reader->errstr);
  }
}

}  // namespace net
