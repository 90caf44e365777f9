#include "web/server/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/logger.hpp"
#include "web/http/response_head.hpp"
#include "web/server/router.hpp"
#include "web/http/target.hpp"

namespace web {

namespace {

constexpr std::size_t headReadSize = 4096;
constexpr std::size_t bodyReadSize = 16 * 1024;
constexpr std::size_t copyChunkSize = 64 * 1024;  // for files that sendfile(2) can't send
constexpr std::string_view tooLargeMessage = "http: request body too large";
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

std::string formatRemote(int fd) {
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

void resetRequest(Request& request) noexcept {
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.rawPath.clear();
  request.rawQuery.clear();
  request.version = 11;
  request.headers.clear();
  request.remoteAddr.clear();
  request.body = nullptr;
}

// Blank lines before a request line are allowed and ignored.
void skipBlankLines(InputBuffer& input) noexcept {
  for (;;) {
    std::string_view data = input.view();
    if (!data.empty() && data[0] == '\n') {
      input.consume(1);
    } else if (data.size() >= 2 && data[0] == '\r' && data[1] == '\n') {
      input.consume(2);
    } else {
      return;
    }
  }
}

}  // namespace

// The connection's own coroutine: starts at once and frees itself at its end.
struct Connection::Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { base::log("http: connection ended by an unexpected fault"); }
  };
};

// Reads what is there (at most `size` bytes), waiting for input when there is none. Gives the byte count,
// 0 at the end of the stream, or -1 on an error or when the connection was cut off.
//
// Readiness is edge-triggered: a read that returns less than asked for, or nothing, means the socket is
// drained, and the next read waits for the next edge instead of trying (and failing) first. A kept-alive
// connection so costs one read per request.
struct Connection::ReadSome final : Connection::Waiter {
  Connection& c;
  char* data;
  std::size_t size;
  long result = -1;
  std::coroutine_handle<> awaiting;

  ReadSome(Connection& connection, char* into, std::size_t room) noexcept
      : c(connection), data(into), size(room) {}
  bool await_ready() noexcept {
    if (c.expired_) return true;
    return c.readReady_ && attempt();
  }
  bool attempt() noexcept {
    for (;;) {
      ssize_t n = ::recv(c.fd_, data, size, 0);
      if (n >= 0) {
        if (static_cast<std::size_t>(n) < size) c.readReady_ = false;
        result = n;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.readReady_ = false;
        return false;
      }
      result = -1;
      return true;
    }
  }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    awaiting = handle;
    c.readWaiter_ = this;
  }
  void ready(bool ok) noexcept override {
    if (!ok || c.expired_) {
      result = -1;
      awaiting.resume();
    } else if (attempt()) {
      awaiting.resume();
    } else {
      c.readWaiter_ = this;
    }
  }
  long await_resume() const noexcept { return result; }
};

// Writes all of up to three pieces, waiting while the socket can't take more; true when all went out.
// The write limit counts from the last progress, so a slow reader that keeps reading is never cut off.
struct Connection::WriteAll final : Connection::Waiter {
  Connection& c;
  iovec pieces[3]{};
  int count = 0;
  int first = 0;
  int flags = 0;
  bool ok = true;
  std::coroutine_handle<> awaiting;

  explicit WriteAll(Connection& connection, int moreFlag = 0) noexcept : c(connection), flags(moreFlag) {}
  void add(std::string_view bytes) noexcept {
    if (bytes.empty()) return;
    pieces[count].iov_base = const_cast<char*>(bytes.data());
    pieces[count].iov_len = bytes.size();
    ++count;
  }
  bool await_ready() noexcept {
    if (c.expired_) {
      ok = false;
      return true;
    }
    return attempt();
  }
  bool attempt() noexcept {
    while (first < count) {
      msghdr message{};
      message.msg_iov = pieces + first;
      message.msg_iovlen = static_cast<std::size_t>(count - first);
      ssize_t n = ::sendmsg(c.fd_, &message, MSG_NOSIGNAL | flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        ok = false;
        return true;
      }
      advance(static_cast<std::size_t>(n));
    }
    return true;
  }
  void advance(std::size_t n) noexcept {
    while (n > 0 && first < count) {
      iovec& piece = pieces[first];
      if (n >= piece.iov_len) {
        n -= piece.iov_len;
        ++first;
      } else {
        piece.iov_base = static_cast<char*>(piece.iov_base) + n;
        piece.iov_len -= n;
        n = 0;
      }
    }
  }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    awaiting = handle;
    c.setDeadline(c.worker_.limits().writeInactivityTimeout);
    c.writeWaiter_ = this;
  }
  void ready(bool fine) noexcept override {
    if (!fine || c.expired_) {
      ok = false;
      awaiting.resume();
      return;
    }
    c.setDeadline(c.worker_.limits().writeInactivityTimeout);
    if (attempt()) {
      awaiting.resume();
    } else {
      c.writeWaiter_ = this;
    }
  }
  bool await_resume() const noexcept { return ok; }
};

// Sends a stretch of a file with sendfile(2), waiting while the socket can't take more.
struct Connection::SendFile final : Connection::Waiter {
  enum class Outcome { Sent, Failed, Unsupported };
  Connection& c;
  int file;
  off_t offset;
  std::uint64_t remaining;
  Outcome outcome = Outcome::Sent;
  std::coroutine_handle<> awaiting;

  SendFile(Connection& connection, int fd, off_t from, std::uint64_t length) noexcept
      : c(connection), file(fd), offset(from), remaining(length) {}

  bool await_ready() noexcept {
    if (c.expired_) {
      outcome = Outcome::Failed;
      return true;
    }
    return attempt();
  }
  bool attempt() noexcept {
    while (remaining > 0) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, std::uint64_t{1} << 30));
      ssize_t n = ::sendfile(c.fd_, file, &offset, step);
      if (n > 0) {
        remaining -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) {
        outcome = Outcome::Failed;  // the file is shorter than the response promised
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      outcome = (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) ? Outcome::Unsupported
                                                                            : Outcome::Failed;
      return true;
    }
    return true;
  }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    awaiting = handle;
    c.setDeadline(c.worker_.limits().writeInactivityTimeout);
    c.writeWaiter_ = this;
  }
  void ready(bool fine) noexcept override {
    if (!fine || c.expired_) {
      outcome = Outcome::Failed;
      awaiting.resume();
      return;
    }
    c.setDeadline(c.worker_.limits().writeInactivityTimeout);
    if (attempt()) {
      awaiting.resume();
    } else {
      c.writeWaiter_ = this;
    }
  }
  Outcome await_resume() const noexcept { return outcome; }
};

Connection::Connection(Worker& worker, int fd) : worker_(worker), fd_(fd) {
  int one = 1;
  ::ioctl(fd_, FIONBIO, &one);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (int size = worker_.limits().sendBufferBytes; size > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  remote_ = formatRemote(fd_);
  worker_.attach(this);
  if (!worker_.watch(fd_, this)) expired_ = true;
}

Connection::~Connection() {
  releaseExchange();
  closeSocket();
  worker_.detach(this);
}

void Connection::start(std::unique_ptr<Connection> connection) { run(std::move(connection)); }

void Connection::onReadiness(std::uint32_t events) noexcept {
  Waiter* waiter = nullptr;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    readReady_ = true;
    waiter = std::exchange(readWaiter_, nullptr);
  }
  if (waiter == nullptr && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
    waiter = std::exchange(writeWaiter_, nullptr);
  // Last: the connection may end inside.
  if (waiter != nullptr) waiter->ready(true);
}

void Connection::expire() noexcept {
  expired_ = true;
  Waiter* waiter =
      readWaiter_ != nullptr ? std::exchange(readWaiter_, nullptr) : std::exchange(writeWaiter_, nullptr);
  // Resumed from the loop, not from inside the sweep that walks the connections.
  if (waiter != nullptr) boost::asio::post(worker_.context(), [waiter] { waiter->ready(false); });
}

void Connection::setDeadline(std::chrono::milliseconds limit) noexcept {
  deadline_ = std::chrono::steady_clock::now() + limit;
}

void Connection::takeExchange() {
  if (!exchange_) exchange_ = worker_.takeExchange();
}

void Connection::releaseExchange() noexcept {
  if (exchange_) worker_.giveBack(std::move(exchange_));
}

void Connection::closeSocket() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Connection::WriteAll Connection::prepareAnswer(const Response& response, bool headRequest, bool keepAlive,
                                               bool http10) {
  Exchange& exchange = *exchange_;
  exchange.output.clear();
  int status = wireStatus(response.status);
  ResponseFraming framing{worker_.date(), response.file ? response.file->size() : response.body.size(),
                          keepAlive, keepAlive && http10};
  appendResponseHead(exchange.output, response, framing);
  WriteAll write(*this);
  write.add(exchange.output);
  if (statusAllowsBody(status) && !headRequest && !response.file) write.add(response.body);
  return write;
}

Task<bool> Connection::writeFile(const FileBody& body) {
  // The head is already in the output buffer; it goes out with the first text, and texts followed by file
  // data are sent with MSG_MORE so that they share packets with it.
  std::string_view head = exchange_->output;
  std::unique_ptr<char[]> copyBuffer;
  for (const FileBody::Part& part : body.parts) {
    WriteAll text(*this, part.length > 0 ? MSG_MORE : 0);
    text.add(head);
    text.add(part.prefix);
    head = {};
    if (!co_await text) co_return false;
    if (part.length == 0) continue;
    SendFile send(*this, body.file.get(), static_cast<off_t>(part.offset), part.length);
    SendFile::Outcome outcome = co_await send;
    if (outcome == SendFile::Outcome::Failed) co_return false;
    if (outcome == SendFile::Outcome::Unsupported) {
      if (!copyBuffer) copyBuffer = std::make_unique<char[]>(copyChunkSize);
      off_t offset = send.offset;
      std::uint64_t remaining = send.remaining;
      while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, copyChunkSize));
        ssize_t n = ::pread(body.file.get(), copyBuffer.get(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return false;
        WriteAll copy(*this);
        copy.add(std::string_view(copyBuffer.get(), static_cast<std::size_t>(n)));
        if (!co_await copy) co_return false;
        offset += n;
        remaining -= static_cast<std::uint64_t>(n);
      }
    }
  }
  WriteAll last(*this);
  last.add(head);
  last.add(body.trailer);
  co_return co_await last;
}

Task<void> Connection::lingerAndClose() {
  phase_ = Phase::Closing;
  if (!expired_ && fd_ >= 0) {
    // Half-close, then take in what the client still sends for a moment: closing with unread input would
    // reset the connection and could destroy the answer before the client has read it.
    ::shutdown(fd_, SHUT_WR);
    setDeadline(worker_.limits().lingerTimeout);
    takeExchange();
    std::size_t budget = worker_.limits().maxDrainBytes;
    for (;;) {
      exchange_->input.clear(headReadSize);
      auto [space, room] = exchange_->input.prepare(headReadSize, headReadSize);
      long n = co_await ReadSome(*this, space, room);
      if (n <= 0 || static_cast<std::size_t>(n) > budget) break;
      budget -= static_cast<std::size_t>(n);
    }
  }
  closeSocket();
}

void Connection::Body::begin(const RequestFraming& framing, const Limits& limits) noexcept {
  kind_ = framing.body;
  state_ = kind_ == RequestFraming::Body::None ? State::None : State::Pending;
  remaining_ = framing.contentLength;
  expectContinue_ = framing.expectContinue;
  continueSent_ = false;
  decoder_ = ChunkedDecoder(limits.maxChunkLineBytes, limits.maxTrailerBytes);
  error_.clear();
}

void Connection::Body::fail(std::string message) {
  state_ = State::Failed;
  error_ = std::move(message);
}

Task<bool> Connection::Body::sendContinue() {
  Connection& c = connection_;
  if (!expectContinue_ || continueSent_) co_return true;
  continueSent_ = true;
  if (!c.exchange_->input.empty()) co_return true;  // the client is sending the body already
  WriteAll write(c);
  write.add(continueLine);
  co_return co_await write;
}

Task<std::expected<std::string, std::string>> Connection::Body::readAll(std::size_t limit) {
  Connection& c = connection_;
  if (state_ == State::None || state_ == State::Done) co_return std::string();
  if (state_ == State::Failed) co_return std::unexpected(error_);
  if (kind_ == RequestFraming::Body::Length && remaining_ > limit)
    co_return std::unexpected(std::string(tooLargeMessage));
  if (!co_await sendContinue()) {
    fail("http: connection lost before the request body");
    co_return std::unexpected(error_);
  }

  const Limits& limits = c.worker_.limits();
  Exchange& exchange = *c.exchange_;
  InputBuffer& input = exchange.input;
  c.phase_ = Phase::Body;
  // A body that stopped coming fails the read; the handler may still answer (the connection closes after),
  // unless the server is stopping and cut the connection off.
  auto lost = [&c] {
    if (!c.expired_) return std::string("unexpected EOF in request body");
    if (!c.worker_.stopping()) c.expired_ = false;
    return std::string("http: timeout reading request body");
  };
  std::string body;
  if (kind_ == RequestFraming::Body::Length) {
    body.resize(static_cast<std::size_t>(remaining_));
    std::size_t have = std::min<std::size_t>(input.size(), body.size());
    std::memcpy(body.data(), input.view().data(), have);
    input.consume(have);
    while (have < body.size()) {
      c.setDeadline(limits.bodyInactivityTimeout);
      long n = co_await ReadSome(c, body.data() + have, body.size() - have);
      if (n <= 0) {
        fail(lost());
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    if (state_ != State::Failed) state_ = State::Done;
  } else {
    for (;;) {
      std::size_t used = 0;
      std::string_view piece;
      ChunkedDecoder::Status status = decoder_.next(input.view(), used, piece);
      if (status == ChunkedDecoder::Status::Data) {
        if (body.size() + piece.size() > limit) {
          fail(std::string(tooLargeMessage));
          break;
        }
        body.append(piece);
        input.consume(used);
        continue;
      }
      input.consume(used);
      if (status == ChunkedDecoder::Status::Done) {
        state_ = State::Done;
        break;
      }
      if (status == ChunkedDecoder::Status::Error) {
        fail("http: malformed chunked request body");
        break;
      }
      c.setDeadline(limits.bodyInactivityTimeout);
      auto [space, room] = input.prepare(bodyReadSize, std::max(bodyReadSize, input.capacity()));
      long n = co_await ReadSome(c, space, room);
      if (n <= 0) {
        fail(lost());
        break;
      }
      input.commit(static_cast<std::size_t>(n));
    }
  }
  c.phase_ = Phase::Handler;
  c.clearDeadline();
  if (state_ == State::Failed) co_return std::unexpected(error_);
  co_return body;
}

Task<bool> Connection::Body::drain(std::size_t budget) {
  Connection& c = connection_;
  if (state_ != State::Pending) co_return state_ != State::Failed;
  if (expectContinue_ && !continueSent_) co_return false;
  if (kind_ == RequestFraming::Body::Length && remaining_ > budget) co_return false;
  const Limits& limits = c.worker_.limits();
  InputBuffer& input = c.exchange_->input;
  c.phase_ = Phase::Body;
  std::size_t dropped = 0;
  for (;;) {
    if (kind_ == RequestFraming::Body::Length) {
      std::size_t n = std::min<std::size_t>(input.size(), remaining_);
      input.consume(n);
      remaining_ -= n;
      if (remaining_ == 0) {
        state_ = State::Done;
        co_return true;
      }
    } else {
      std::size_t used = 0;
      std::string_view piece;
      ChunkedDecoder::Status status = decoder_.next(input.view(), used, piece);
      input.consume(used);
      if (status == ChunkedDecoder::Status::Data) {
        dropped += piece.size();
        if (dropped > budget) co_return false;
        continue;
      }
      if (status == ChunkedDecoder::Status::Done) {
        state_ = State::Done;
        co_return true;
      }
      if (status == ChunkedDecoder::Status::Error) co_return false;
    }
    c.setDeadline(limits.bodyInactivityTimeout);
    auto [space, room] = input.prepare(bodyReadSize, std::max(bodyReadSize, input.capacity()));
    long n = co_await ReadSome(c, space, room);
    if (n <= 0) co_return false;
    input.commit(static_cast<std::size_t>(n));
  }
}

Connection::Detached Connection::run(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  Worker& worker = c.worker_;
  const Limits& limits = worker.limits();
  bool firstRequest = true;

  for (;;) {
    // Between requests the connection holds no request storage; it waits for input with nothing but its
    // socket, so that idle connections stay cheap.
    if (!c.exchange_ || c.exchange_->input.empty()) {
      c.releaseExchange();
      if (worker.stopping()) break;
      c.phase_ = Phase::Idle;
      c.setDeadline(firstRequest ? limits.headerTimeout : limits.idleTimeout);
      long received = co_await ReadSome(c, c.lead_, sizeof c.lead_);
      if (received <= 0) break;
      c.takeExchange();
      auto [space, room] = c.exchange_->input.prepare(headReadSize, limits.maxHeaderBytes + 1);
      std::memcpy(space, c.lead_, static_cast<std::size_t>(received));
      c.exchange_->input.commit(static_cast<std::size_t>(received));
    }
    firstRequest = false;

    Exchange& exchange = *c.exchange_;
    InputBuffer& input = exchange.input;
    c.phase_ = Phase::Head;
    c.setDeadline(limits.headerTimeout);
    exchange.scanner.reset();
    std::size_t headLength = 0;
    int failure = 0;
    bool lost = false;
    for (;;) {
      skipBlankLines(input);
      if (!input.empty()) headLength = exchange.scanner.scan(input.view());
      if (headLength != 0) {
        if (headLength > limits.maxHeaderBytes) failure = 431;
        break;
      }
      if (input.size() > limits.maxHeaderBytes) {
        failure = 431;
        break;
      }
      auto [space, room] = input.prepare(headReadSize, limits.maxHeaderBytes + 1);
      long n = co_await ReadSome(c, space, room);
      if (n <= 0) {
        lost = true;
        break;
      }
      input.commit(static_cast<std::size_t>(n));
    }
    if (lost) break;  // the client went away or ran out of time before its request was complete

    Request& request = exchange.request;
    if (failure == 0) {
      resetRequest(request);
      failure = parseRequestHead(input.view().substr(0, headLength), request, exchange.framing);
    }
    if (failure != 0) {
      Response answer = Response::plainError(failure);
      c.phase_ = Phase::Writing;
      if (co_await c.prepareAnswer(answer, false, false, false)) co_await c.lingerAndClose();
      break;
    }
    input.consume(headLength);
    request.remoteAddr = c.remote_;
    c.body_.begin(exchange.framing, limits);
    request.body = c.body_.pending() ? &c.body_ : nullptr;
    bool keepAlive = exchange.framing.keepAlive && !exchange.framing.closeAfter;
    bool headRequest = request.method == "HEAD";

    Response response;
    const Handler* handler = nullptr;
    if (!splitTarget(request)) {
      response = Response::plainError(400);
      keepAlive = false;
    } else {
      Router::Decision decision = worker.router().route(request);
      if (decision.redirects) {
        response = std::move(decision.redirect);
      } else if (decision.handler == nullptr || !*decision.handler) {
        response = Response::plainError(404);
      } else {
        handler = decision.handler;
      }
    }
    if (handler != nullptr) {
      c.phase_ = Phase::Handler;
      c.clearDeadline();
      bool faulted = false;
      try {
        if (const Handler::Immediate* immediate = handler->immediate()) {
          response = (*immediate)(request);
        } else {
          response = co_await (*handler->waiting())(request);
        }
      } catch (const std::exception& e) {
        base::log("http: panic serving " + c.remote_ + ": " + e.what());
        faulted = true;
      } catch (...) {
        base::log("http: panic serving " + c.remote_ + ": unknown exception");
        faulted = true;
      }
      if (faulted) break;
    }

    // A body the handler left unread has to go before the next request can be read.
    bool drain = false;
    if (c.body_.failed()) {
      keepAlive = false;
    } else if (c.body_.pending()) {
      if (c.body_.waitsForContinue() ||
          (!c.body_.chunked() && c.body_.knownRemaining() > limits.maxDrainBytes)) {
        keepAlive = false;
      } else {
        drain = true;
      }
    }
    if (worker.stopping()) keepAlive = false;

    c.phase_ = Phase::Writing;
    bool written = false;
    if (response.file && statusAllowsBody(wireStatus(response.status)) && !headRequest) {
      c.prepareAnswer(response, headRequest, keepAlive, request.version == 10);
      written = co_await c.writeFile(*response.file);
    } else {
      written = co_await c.prepareAnswer(response, headRequest, keepAlive, request.version == 10);
    }
    if (!written) break;
    if (!keepAlive) {
      co_await c.lingerAndClose();
      break;
    }
    if (drain && !co_await c.body_.drain(limits.maxDrainBytes)) {
      co_await c.lingerAndClose();
      break;
    }
  }
  c.closeSocket();
}

}  // namespace web
