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
#include <new>
#include <utility>

#include "base/logger.hpp"
#include "web/http/response_head.hpp"
#include "web/server/client_errors.hpp"
#include "web/server/router.hpp"
#include "web/http/target.hpp"

namespace web {

namespace {

constexpr std::string_view kTooLargeMessage = "http: request body too large";
constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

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
    void unhandled_exception() noexcept {
      try {
        base::log("http: connection ended by an unexpected fault");
      } catch (...) {
        // Out of memory even for the log line: the connection still ends, quietly.
      }
    }
  };
};

// Waits on the socket around one operation. The operation's attempt() does what the socket allows now and
// says whether it has finished (its result set); cutOff() sets the result for a connection that was cut
// off; result() gives it to the awaiter. Writing operations count the write limit from the last progress,
// so a slow reader that keeps reading is never cut off.
template <class Operation>
struct Connection::SocketWait final : Connection::Waiter, Operation {
  Connection& c;
  std::coroutine_handle<> awaiting;

  template <class... Args>
  explicit SocketWait(Connection& connection, Args... args) noexcept : Operation{args...}, c(connection) {}
  bool await_ready() noexcept {
    if (!c.expired_) return this->attempt(c);
    this->cutOff();
    return true;
  }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    awaiting = handle;
    arm();
  }
  void ready(bool fine) noexcept override {
    if (!fine || c.expired_) {
      this->cutOff();
      awaiting.resume();
    } else if (this->attempt(c)) {
      awaiting.resume();
    } else {
      arm();
    }
  }
  auto await_resume() const noexcept { return this->result(); }

 private:
  void arm() noexcept {
    if constexpr (Operation::writes) {
      c.setDeadline(c.worker_.limits().writeInactivityTimeout);
      c.writeWaiter_ = this;
    } else {
      c.readWaiter_ = this;
    }
  }
};

// Reads what is there (at most `size` bytes). Gives the byte count, 0 at the end of the stream, or -1 on an
// error or when the connection was cut off.
//
// Readiness is edge-triggered: a read that returns less than asked for, or nothing, means the socket is
// drained, and the next read waits for the next edge instead of trying (and failing) first. A kept-alive
// connection so costs one read per request. Once the peer has shut its side, no edge follows the last
// bytes, so a short read then leaves the socket ready: the next read finds the end of the stream.
struct Connection::Receiving {
  static constexpr bool writes = false;
  char* data;
  std::size_t size;
  long received = -1;

  bool attempt(Connection& c) noexcept {
    if (!c.readReady_) return false;
    for (;;) {
      ssize_t n = ::recv(c.fd_, data, size, 0);
      if (n >= 0) {
        if (static_cast<std::size_t>(n) < size && !c.peerShutDown_) c.readReady_ = false;
        received = n;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.readReady_ = false;
        return false;
      }
      received = -1;
      return true;
    }
  }
  void cutOff() noexcept { received = -1; }
  long result() const noexcept { return received; }
};

// The first bytes of a request, read into request storage taken only once they are there: an idle
// connection waits with nothing but its socket. Gives the byte count, 0 at the end of the stream, or -1 on
// an error or when the connection was cut off.
struct Connection::FirstReceiving {
  static constexpr bool writes = false;
  std::size_t limit;  // the head's limit, which the storage may grow to
  long received = -1;

  bool attempt(Connection& c) noexcept {
    if (!c.readReady_) return false;
    std::pair<char*, std::size_t> space;
    try {
      c.takeExchange();
      space = c.exchange_->input.prepare(kHeadReadSize, limit);
    } catch (const std::bad_alloc&) {
      received = -1;  // no memory for the request: the connection ends
      return true;
    }
    Receiving read{space.first, space.second};
    if (!read.attempt(c)) {
      c.releaseExchange();  // nothing came after all: wait without it
      return false;
    }
    received = read.result();
    if (received > 0) c.exchange_->input.commit(static_cast<std::size_t>(received));
    return true;
  }
  void cutOff() noexcept { received = -1; }
  long result() const noexcept { return received; }
};

// Writes all of up to `Pieces` pieces (add them before awaiting); true when all went out.
template <std::size_t Pieces>
struct Connection::Sending {
  static constexpr bool writes = true;
  int flags = 0;  // MSG_MORE when more data follows at once
  iovec pieces[Pieces]{};
  std::size_t count = 0;
  std::size_t first = 0;
  bool ok = true;

  void add(std::string_view bytes) noexcept {
    if (bytes.empty()) return;
    if (count == Pieces) ok = false;  // more than the write was made for: a fault, and the connection ends
    if (!ok) return;
    pieces[count].iov_base = const_cast<char*>(bytes.data());
    pieces[count].iov_len = bytes.size();
    ++count;
  }
  bool attempt(Connection& c) noexcept {
    if (!ok) return true;
    while (first < count) {
      msghdr message{};
      message.msg_iov = pieces + first;
      message.msg_iovlen = count - first;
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
  void cutOff() noexcept { ok = false; }
  bool result() const noexcept { return ok; }
};

// Sends a stretch of a file with sendfile(2); Unsupported when the file can't be sent that way (the stretch
// not sent yet is left in offset and remaining).
struct Connection::FileSending {
  static constexpr bool writes = true;
  enum class Outcome { Sent, Failed, Unsupported };
  int file;
  off_t offset;
  std::uint64_t remaining;
  Outcome outcome = Outcome::Sent;

  bool attempt(Connection& c) noexcept {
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
  void cutOff() noexcept { outcome = Outcome::Failed; }
  Outcome result() const noexcept { return outcome; }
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
  worker_.markBusy(this);
  worker_.budgets().connections.giveBack(1);
  worker_.detach(this);
}

void Connection::start(std::unique_ptr<Connection> connection) { run(std::move(connection)); }

void Connection::onReadiness(std::uint32_t events) noexcept {
  Waiter* waiter = nullptr;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    readReady_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerShutDown_ = true;
    waiter = std::exchange(readWaiter_, nullptr);
  }
  if (waiter == nullptr && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
    waiter = std::exchange(writeWaiter_, nullptr);
  // Last: the connection may end inside.
  if (waiter != nullptr) waiter->ready(true);
}

void Connection::expire() {
  expired_ = true;
  Waiter* waiter =
      readWaiter_ != nullptr ? std::exchange(readWaiter_, nullptr) : std::exchange(writeWaiter_, nullptr);
  // Resumed from the loop, not from inside the sweep that walks the connections.
  if (waiter != nullptr) worker_.post([waiter] { waiter->ready(false); });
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

void Connection::composeHead(const Response& response, Persistence persistence) {
  ResponseFraming framing{worker_.date(), response.file ? response.file->size() : response.bodyBytes().size(),
                          persistence != Persistence::Close, persistence == Persistence::KeepAliveAnnounced};
  appendResponseHead(exchange_->output, response, framing);
}

bool Connection::withBody(const Response& response, Payload payload) noexcept {
  return payload == Payload::Send && statusAllowsBody(wireStatus(response.status));
}

bool Connection::holdFits(std::size_t bodySize) const noexcept {
  const Exchange& e = *exchange_;
  return e.heldBodies.size() < kMaxHeldAnswers &&
         e.output.size() + e.heldBodyBytes + bodySize <= kHeldOutputBytes;
}

void Connection::holdBody(Response& response) {
  Exchange& e = *exchange_;
  if (response.bodyBytes().empty()) return;
  HeldBody& held = e.heldBodies.emplace_back();
  held.headEnd = e.output.size();
  if (response.sharedBody) {
    held.shared = std::move(response.sharedBody);
  } else {
    held.owned = std::move(response.body);
  }
  e.heldBodyBytes += held.bytes().size();
}

Task<bool> Connection::sendHeld(std::string_view tail, int flags) {
  // One answer, the usual case, is a write of a few pieces, whose frame is small enough to be reused; only
  // a burst takes the large one.
  if (exchange_->heldBodies.size() <= 1) return sendOutput<WriteAll>(tail, flags);
  return sendOutput<WriteHeld>(tail, flags);
}

template <class Write>
Task<bool> Connection::sendOutput(std::string_view tail, int flags) {
  Exchange& e = *exchange_;
  Write write(*this, flags);
  std::string_view output = e.output;
  std::size_t from = 0;
  for (const HeldBody& held : e.heldBodies) {
    write.add(output.substr(from, held.headEnd - from));
    write.add(held.bytes());
    from = held.headEnd;
  }
  write.add(output.substr(from));
  write.add(tail);
  bool sent = co_await write;
  e.output.clear();
  e.heldBodies.clear();
  e.heldBodyBytes = 0;
  co_return sent;
}

Task<bool> Connection::sendAnswer(Response& response, Payload payload) {
  bool body = withBody(response, payload);
  if (body && response.file) co_return co_await writeFile(*response.file);
  if (body) holdBody(response);
  co_return co_await sendHeld();
}

Task<bool> Connection::writeFile(const FileBody& body) {
  // The answers held back and this head are in the output buffer; they go out with the first text, and
  // texts followed by file data are sent with MSG_MORE so that they share packets with them.
  bool headSent = false;
  std::unique_ptr<char[]> copyBuffer;
  for (const FileBody::Part& part : body.parts) {
    int flags = part.length > 0 ? MSG_MORE : 0;
    bool sent = false;
    if (!headSent) {
      headSent = true;
      sent = co_await sendHeld(part.prefix, flags);
    } else {
      WriteAll text(*this, flags);
      text.add(part.prefix);
      sent = co_await text;
    }
    if (!sent) co_return false;
    if (part.length == 0) continue;
    SendFile send(*this, body.file.get(), static_cast<off_t>(part.offset), part.length);
    SendFile::Outcome outcome = co_await send;
    if (outcome == SendFile::Outcome::Failed) co_return false;
    if (outcome == SendFile::Outcome::Unsupported) {
      if (!copyBuffer) copyBuffer = std::make_unique<char[]>(kCopyChunkSize);
      off_t offset = send.offset;
      std::uint64_t remaining = send.remaining;
      while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyChunkSize));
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
  if (!headSent) co_return co_await sendHeld(body.trailer);
  WriteAll last(*this);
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
      exchange_->input.clear(kHeadReadSize);
      auto [space, room] = exchange_->input.prepare(kHeadReadSize, kHeadReadSize);
      long n = co_await ReadSome(*this, space, room);
      if (n <= 0 || static_cast<std::size_t>(n) > budget) break;
      budget -= static_cast<std::size_t>(n);
    }
  }
  closeSocket();
}

void Connection::Body::begin(const RequestFraming& framing, const Limits& limits) noexcept {
  releaseMemory();
  kind_ = framing.body;
  state_ = kind_ == RequestFraming::Body::None ? State::None : State::Pending;
  remaining_ = framing.contentLength;
  expectContinue_ = framing.expectContinue;
  continueSent_ = false;
  overBudget_ = false;
  started_ = false;
  decoder() = ChunkedDecoder(limits.maxChunkLineBytes, limits.maxTrailerBytes);
  connection_.exchange_->bodyError.clear();
}

ChunkedDecoder& Connection::Body::decoder() noexcept { return connection_.exchange_->bodyDecoder; }

const std::string& Connection::Body::error() const noexcept { return connection_.exchange_->bodyError; }

void Connection::Body::fail(std::string message) {
  state_ = State::Failed;
  connection_.exchange_->bodyError = std::move(message);
}

void Connection::Body::setReadDeadline() noexcept {
  const Limits& limits = connection_.worker_.limits();
  SteadyTime now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    deadline_ = now + limits.bodyTimeout;
  }
  connection_.deadline_ = std::min(now + limits.bodyInactivityTimeout, deadline_);
}

bool Connection::Body::reserve(std::string& body, std::size_t size) {
  std::size_t before = body.capacity();
  if (size <= before) return true;
  // Counted before it is allocated, so that the budget holds even while many bodies grow at once.
  std::size_t extra = size - before;
  if (!connection_.worker_.budgets().bodyBytes.take(extra)) return false;
  counted_ += extra;
  body.reserve(size);
  return true;
}

void Connection::Body::releaseMemory() noexcept {
  if (counted_ == 0) return;
  connection_.worker_.budgets().bodyBytes.giveBack(counted_);
  counted_ = 0;
}

bool Connection::Body::malformedSoFar() const noexcept {
  if (state_ != State::Pending || kind_ != RequestFraming::Body::Chunked || !connection_.exchange_)
    return false;
  ChunkedDecoder probe = connection_.exchange_->bodyDecoder;
  std::string_view rest = connection_.exchange_->input.view();
  for (;;) {
    std::size_t used = 0;
    std::string_view piece;
    ChunkedDecoder::Status status = probe.next(rest, used, piece);
    rest.remove_prefix(used);
    if (status != ChunkedDecoder::Status::Data) return status == ChunkedDecoder::Status::Error;
  }
}

Task<bool> Connection::Body::sendContinue() {
  Connection& c = connection_;
  if (!expectContinue_ || continueSent_) co_return true;
  continueSent_ = true;
  if (!c.exchange_->input.empty()) co_return true;  // the client is sending the body already
  // Answers held back for earlier requests go first.
  co_return co_await c.sendHeld(kContinueLine);
}

Task<std::expected<std::string, std::string>> Connection::Body::readAll(std::size_t limit) {
  Connection& c = connection_;
  if (state_ == State::None || state_ == State::Done) co_return std::string();
  if (state_ == State::Failed) co_return std::unexpected(error());
  if (kind_ == RequestFraming::Body::Length && remaining_ > limit)
    co_return std::unexpected(std::string(kTooLargeMessage));
  if (!co_await sendContinue()) {
    fail("http: connection lost before the request body");
    co_return std::unexpected(error());
  }
  c.phase_ = Phase::Body;
  // Two statements, not ?: : g++ 12 destroys the temporary of a co_await in the branch not taken as well.
  std::string body;
  if (kind_ == RequestFraming::Body::Length) {
    body = co_await readLength();
  } else {
    body = co_await readChunked(limit);
  }
  c.phase_ = Phase::Handler;
  c.clearDeadline();
  if (state_ == State::Failed) co_return std::unexpected(error());
  co_return body;
}

// A body that stopped coming fails the read; the handler may still answer (the connection closes after),
// unless the server is stopping and cut the connection off.
void Connection::Body::failLost() {
  Connection& c = connection_;
  if (!c.expired_) {
    fail("unexpected EOF in request body");
    return;
  }
  if (!c.worker_.stopping()) c.expired_ = false;
  fail("http: timeout reading request body");
}

void Connection::Body::failOverBudget() {
  overBudget_ = true;
  fail("http: too many request bodies in memory");
}

// The body grows as its bytes arrive (never to the declared length up front), each step counted against
// the memory all bodies may hold together.
Task<std::string> Connection::Body::readLength() {
  Connection& c = connection_;
  InputBuffer& input = c.exchange_->input;
  const auto total = static_cast<std::size_t>(remaining_);
  std::string body;
  std::size_t have = 0;
  while (have < total) {
    if (have == body.size()) {
      std::size_t next = std::min(total, std::max(have * 2, kBodyReadSize));
      if (!reserve(body, next)) {
        failOverBudget();
        break;
      }
      body.resize(next);
    }
    std::size_t room = body.size() - have;
    if (!input.empty()) {
      std::size_t n = std::min(input.size(), room);
      std::memcpy(body.data() + have, input.view().data(), n);
      input.consume(n);
      have += n;
      continue;
    }
    setReadDeadline();
    long n = co_await ReadSome(c, body.data() + have, room);
    if (n <= 0) {
      failLost();
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  body.resize(have);
  remaining_ -= have;
  if (state_ != State::Failed) state_ = State::Done;
  co_return body;
}

Task<std::string> Connection::Body::readChunked(std::size_t limit) {
  Connection& c = connection_;
  InputBuffer& input = c.exchange_->input;
  std::string body;
  for (;;) {
    std::size_t used = 0;
    std::string_view piece;
    ChunkedDecoder::Status status = decoder().next(input.view(), used, piece);
    if (status == ChunkedDecoder::Status::Data) {
      if (body.size() + piece.size() > limit) {
        fail(std::string(kTooLargeMessage));
        break;
      }
      std::size_t needed = body.size() + piece.size();
      if (needed > body.capacity() && !reserve(body, std::max(needed, std::min(limit, body.capacity() * 2)))) {
        failOverBudget();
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
    setReadDeadline();
    auto [space, room] = input.prepare(kBodyReadSize, std::max(kBodyReadSize, input.capacity()));
    long n = co_await ReadSome(c, space, room);
    if (n <= 0) {
      failLost();
      break;
    }
    input.commit(static_cast<std::size_t>(n));
  }
  co_return body;
}

Task<bool> Connection::Body::drain(std::size_t budget) {
  Connection& c = connection_;
  if (state_ != State::Pending) co_return state_ != State::Failed;
  if (expectContinue_ && !continueSent_) co_return false;
  if (kind_ == RequestFraming::Body::Length && remaining_ > budget) co_return false;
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
      ChunkedDecoder::Status status = decoder().next(input.view(), used, piece);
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
    setReadDeadline();
    auto [space, room] = input.prepare(kBodyReadSize, std::max(kBodyReadSize, input.capacity()));
    long n = co_await ReadSome(c, space, room);
    if (n <= 0) co_return false;
    input.commit(static_cast<std::size_t>(n));
  }
}

// A connection's life: one exchange after another until one of them ends it.
Connection::Detached Connection::run(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  const Limits& limits = c.worker_.limits();
  for (Wait wait = Wait::FirstRequest;; wait = Wait::NextRequest) {
    // Between requests the connection holds no request storage and no frame but this one: it waits for
    // input with nothing but its socket, so that idle connections stay cheap.
    if (!c.exchange_ || c.exchange_->input.empty()) {
      c.releaseExchange();
      // A stopping server takes no next request, but one accepted before the stop still gets its first.
      if (wait == Wait::NextRequest && c.worker_.stopping()) break;
      c.phase_ = wait == Wait::FirstRequest ? Phase::FirstWait : Phase::Idle;
      c.setDeadline(wait == Wait::FirstRequest ? limits.headerTimeout : limits.idleTimeout);
      c.worker_.markIdle(&c);
      long received = co_await ReadFirst(c, limits.maxHeaderBytes + 1);
      c.worker_.markBusy(&c);
      if (received <= 0) break;
    }
    if (!co_await c.serveExchange()) break;
  }
  c.closeSocket();
}

Task<bool> Connection::serveExchange() {
  HeadOutcome head = co_await readHead();
  if (head.kind == HeadOutcome::Kind::Ended) co_return false;
  if (head.kind == HeadOutcome::Kind::Refused) {
    co_await refuse(head.error);
    co_return false;
  }
  std::optional<Response> response = co_await answerRequest();
  if (!response) {
    // The handler failed (the log says why), or the connection did. The earlier answers still go out, and
    // then the connection closes as after a last answer, so that unread input can't reset them away.
    if (!exchange_->output.empty()) {
      bool sent = co_await sendHeld();
      if (sent) co_await lingerAndClose();
    }
    co_return false;
  }
  After after = co_await finishExchange(std::move(*response));
  co_return co_await keepAliveOrClose(after);
}

// Reads until the head of the request whose first bytes are in is complete, and parses it.
Task<Connection::HeadOutcome> Connection::readHead() {
  const Limits& limits = worker_.limits();
  Exchange& exchange = *exchange_;
  InputBuffer& input = exchange.input;
  phase_ = Phase::Head;
  setDeadline(limits.headerTimeout);
  const SteadyTime headDeadline = deadline_;
  exchange.scanner.reset();
  std::size_t headLength = 0;
  for (;;) {
    skipBlankLines(input);
    if (!input.empty()) headLength = exchange.scanner.scan(input.view());
    if (headLength != 0) break;
    if (input.size() > limits.maxHeaderBytes)
      co_return HeadOutcome{HeadOutcome::Kind::Refused, HeadError::HeadTooLarge};
    if (!exchange.output.empty()) {
      // The answers held back go out before the connection waits for the client.
      bool sent = co_await sendHeld();
      if (!sent) co_return HeadOutcome{HeadOutcome::Kind::Ended};
      deadline_ = headDeadline;  // a write that had to wait set its own
    }
    auto [space, room] = input.prepare(kHeadReadSize, limits.maxHeaderBytes + 1);
    long n = co_await ReadSome(*this, space, room);
    // The client went away or ran out of time before its request was complete.
    if (n <= 0) co_return HeadOutcome{HeadOutcome::Kind::Ended};
    input.commit(static_cast<std::size_t>(n));
  }
  if (headLength > limits.maxHeaderBytes)
    co_return HeadOutcome{HeadOutcome::Kind::Refused, HeadError::HeadTooLarge};

  Request& request = exchange.request;
  resetRequest(request);
  auto parsed =
      parseRequestHead(input.view().substr(0, headLength), request, exchange.framing, limits.maxHeaderFields);
  if (!parsed) co_return HeadOutcome{HeadOutcome::Kind::Refused, parsed.error()};
  input.consume(headLength);
  request.remoteAddr = remote_;
  body_.begin(exchange.framing, limits);
  request.body = body_.pending() ? &body_ : nullptr;
  co_return HeadOutcome{HeadOutcome::Kind::Parsed};
}

// Answers a head that can't be served, then closes.
Task<void> Connection::refuse(HeadError error) {
  clientErrors().refused(error, remote_);
  Response answer = Response::plainError(headErrorStatus(error));
  phase_ = Phase::Writing;
  composeHead(answer, Persistence::Close);
  if (co_await sendAnswer(answer, Payload::Send)) co_await lingerAndClose();
}

// Routes the request and runs its handler; nothing when the handler failed, or the connection did before
// it ran.
Task<std::optional<Response>> Connection::answerRequest() {
  Request& request = exchange_->request;
  if (!splitTarget(request)) {
    exchange_->framing.closeAfter = true;
    co_return Response::plainError(400);
  }
  Router::Decision decision = worker_.router().route(request);
  if (decision.redirects) co_return std::move(decision.redirect);
  if (decision.handler == nullptr || !*decision.handler) co_return Response::plainError(404);

  if (!decision.handler->immediate() && !exchange_->output.empty()) {
    // A handler that waits may take long: the answers held back don't wait with it.
    bool sent = co_await sendHeld();
    if (!sent) co_return std::nullopt;
  }
  phase_ = Phase::Handler;
  clearDeadline();
  try {
    if (const Handler::Immediate* immediate = decision.handler->immediate()) co_return (*immediate)(request);
    co_return co_await (*decision.handler->waiting())(request);
  } catch (const std::exception& e) {
    base::log("http: panic serving " + remote_ + ": " + e.what());
  } catch (...) {
    base::log("http: panic serving " + remote_ + ": unknown exception");
  }
  co_return std::nullopt;
}

// Decides whether the connection stays open and writes the answer.
Task<Connection::After> Connection::finishExchange(Response response) {
  const Limits& limits = worker_.limits();
  const Request& request = exchange_->request;
  bool keepAlive = exchange_->framing.keepAlive && !exchange_->framing.closeAfter;
  // A body the handler left unread has to go before the next request can be read.
  bool drain = false;
  if (body_.overBudget()) {
    response = Response::plainError(503);
    response.headers.set("Retry-After", std::to_string(limits.overloadRetryAfterSeconds));
    keepAlive = false;
  } else if (body_.failed()) {
    keepAlive = false;
  } else if (body_.malformedSoFar()) {
    // The answer would otherwise be followed by a framing error the client can't see.
    response = Response::plainError(400);
    keepAlive = false;
  } else if (body_.pending()) {
    if (body_.waitsForContinue() || (!body_.chunked() && body_.knownRemaining() > limits.maxDrainBytes)) {
      keepAlive = false;
    } else {
      drain = true;
    }
  }
  body_.releaseMemory();
  if (worker_.stopping()) keepAlive = false;

  Persistence persistence = !keepAlive               ? Persistence::Close
                            : request.version == 10 ? Persistence::KeepAliveAnnounced
                                                    : Persistence::KeepAlive;
  After after = !keepAlive ? After::Linger : drain ? After::DrainBody : After::NextRequest;
  Payload payload = request.method == "HEAD" ? Payload::Omit : Payload::Send;
  phase_ = Phase::Writing;
  composeHead(response, persistence);
  // When the next request is in already, this answer waits to go out in one write with the next ones.
  bool body = withBody(response, payload);
  if (after == After::NextRequest && !exchange_->input.empty() && !(body && response.file) &&
      holdFits(body ? response.bodyBytes().size() : 0)) {
    if (body) holdBody(response);
    co_return after;
  }
  if (!co_await sendAnswer(response, payload)) co_return After::Stop;
  co_return after;
}

// After an answer: true when the connection is ready for its next request.
Task<bool> Connection::keepAliveOrClose(After after) {
  if (after == After::NextRequest) co_return true;
  if (after == After::Stop) co_return false;
  if (after == After::DrainBody) {
    // Not inside a && : g++ 12 destroys a co_await's temporary even when the short circuit skipped it.
    bool drained = co_await body_.drain(worker_.limits().maxDrainBytes);
    if (drained) co_return true;
  }
  co_await lingerAndClose();
  co_return false;
}

}  // namespace web
