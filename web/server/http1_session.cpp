#include "web/server/http1_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "base/logger.hpp"
#include "web/http/response_head.hpp"
#include "web/server/client_errors.hpp"
#include "web/server/dispatch.hpp"
#include "web/server/http2_session.hpp"
#include "web/server/request_observer.hpp"
#include "web/server/server_counters.hpp"
#include "web/server/tcp_transport.hpp"

namespace web {

namespace {

void resetRequest(Request& request) noexcept {
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.rawPath.clear();
  request.rawQuery.clear();
  request.version = 11;
  request.headers.clear();
  request.remoteAddr.clear();
  request.secure = false;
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
struct Http1Session::Detached {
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

// The first bytes of a request, read into request storage taken only once they are there: an idle
// connection waits with nothing but its socket. Gives the byte count, 0 at the end of the stream, or -1 on
// an error or when the connection was cut off.
struct Http1Session::FirstReceiving {
  static constexpr bool writes = false;
  std::size_t limit;  // the head's limit, which the storage may grow to
  long received = -1;

  bool attempt(Connection& connection, Readiness& waitFor) noexcept {
    auto& c = static_cast<Http1Session&>(connection);
    if (!c.transport_->readable()) {
      waitFor = Readiness::Readable;
      return false;
    }
    std::pair<char*, std::size_t> space;
    try {
      c.takeExchange();
      space = c.exchange_->input.prepare(kHeadReadSize, limit);
    } catch (const std::bad_alloc&) {
      received = -1;  // no memory for the request: the connection ends
      return true;
    }
    Receiving read{space.first, space.second};
    if (!read.attempt(c, waitFor)) {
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

void Http1Session::start(Worker& worker, int fd) noexcept {
  std::unique_ptr<Transport> transport;
  std::string remote;
  try {
    transport = std::make_unique<TcpTransport>(fd, worker.limits().sendBufferBytes);
    remote = peerAddressText(fd);
  } catch (...) {
    // No memory for the connection: its socket closes and its count goes back.
    if (!transport) ::close(fd);
    transport.reset();
    worker.budgets().connections.giveBack(1);
    return;
  }
  serve(worker, std::move(transport), std::move(remote));
}

void Http1Session::serve(Worker& worker, std::unique_ptr<Transport> transport, std::string remote) noexcept {
  std::unique_ptr<Http1Session> session;
  try {
    session = std::make_unique<Http1Session>(worker, std::move(transport), std::move(remote));
  } catch (...) {
    // No memory for the session: the transport (if it was still ours) closes, and the count goes back.
    worker.budgets().connections.giveBack(1);
    return;
  }
  run(std::move(session));
}

Http1Session::Http1Session(Worker& worker, std::unique_ptr<Transport> transport, std::string remote)
    : Connection(worker, std::move(transport), std::move(remote)) {}

Http1Session::~Http1Session() { releaseExchange(); }

void Http1Session::takeExchange() {
  if (!exchange_) exchange_ = worker_.takeExchange();
}

void Http1Session::releaseExchange() noexcept {
  if (exchange_) worker_.giveBack(std::move(exchange_));
}

void Http1Session::composeHead(const Response& response, Persistence persistence) {
  ResponseFraming framing{worker_.date(), response.file ? response.file->size() : response.bodyBytes().size(),
                          persistence != Persistence::Close, persistence == Persistence::KeepAliveAnnounced};
  appendResponseHead(exchange_->output, response, framing);
}

bool Http1Session::withBody(const Response& response, Payload payload) noexcept {
  return payload == Payload::Send && statusAllowsBody(wireStatus(response.status));
}

bool Http1Session::holdFits(std::size_t bodySize) const noexcept {
  const Exchange& e = *exchange_;
  return e.heldBodies.size() < kMaxHeldAnswers &&
         e.output.size() + e.heldBodyBytes + bodySize <= kHeldOutputBytes;
}

void Http1Session::holdBody(Response& response) {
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

Task<bool> Http1Session::sendHeld(std::string_view tail, bool more) {
  // One answer, the usual case, is a write of a few pieces, whose frame is small enough to be reused; only
  // a burst takes the large one.
  if (exchange_->heldBodies.size() <= 1) return sendOutput<WriteAll>(tail, more);
  return sendOutput<WriteHeld>(tail, more);
}

template <class Write>
Task<bool> Http1Session::sendOutput(std::string_view tail, bool more) {
  Exchange& e = *exchange_;
  Write write(*this, more);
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

Task<bool> Http1Session::sendAnswer(Response& response, Payload payload) {
  bool body = withBody(response, payload);
  if (body && response.file) co_return co_await writeFile(*response.file);
  if (body) holdBody(response);
  co_return co_await sendHeld();
}

Task<bool> Http1Session::writeFile(const FileBody& body) {
  // The answers held back and this head are in the output buffer; they go out with the first text, and
  // texts followed by file data are sent as followed by more, so that they share packets with them.
  bool headSent = false;
  for (const FileBody::Part& part : body.parts) {
    bool more = part.length > 0;
    bool sent = false;
    if (!headSent) {
      headSent = true;
      sent = co_await sendHeld(part.prefix, more);
    } else {
      WriteAll text(*this, more);
      text.add(part.prefix);
      sent = co_await text;
    }
    if (!sent) co_return false;
    if (part.length == 0) continue;
    if (!co_await sendFileRange(body.file.get(), part.offset, part.length)) co_return false;
  }
  if (!headSent) co_return co_await sendHeld(body.trailer);
  WriteAll last(*this);
  last.add(body.trailer);
  co_return co_await last;
}

Task<void> Http1Session::lingerAndClose() {
  phase_ = Phase::Closing;
  if (!expired_ && open()) {
    // Half-close, then take in what the client still sends for a moment: closing with unread input would
    // reset the connection and could destroy the answer before the client has read it.
    shutdownSending();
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
  closeTransport();
}

Task<bool> Http1Session::readPreface() {
  constexpr std::string_view preface = Http2Session::kPreface;
  InputBuffer& input = exchange_->input;
  while (input.size() < preface.size() && preface.starts_with(input.view())) {
    auto [space, room] = input.prepare(preface.size(), worker_.limits().maxHeaderBytes + 1);
    long n = co_await ReadSome(*this, space, room);
    if (n <= 0) co_return false;
    input.commit(static_cast<std::size_t>(n));
  }
  co_return input.view().starts_with(preface);
}

// A connection's life: one exchange after another until one of them ends it.
Http1Session::Detached Http1Session::run(std::unique_ptr<Http1Session> self) {
  Http1Session& c = *self;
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
      c.markWaiting(true);
      long received = co_await ReadFirst(c, limits.maxHeaderBytes + 1);
      c.markWaiting(false);
      if (received <= 0) break;
    }
    // HTTP/2 with prior knowledge (h2c): the connection goes to an HTTP/2 session with what was read.
    if (wait == Wait::FirstRequest) {
      // Not inside a && : g++ 12 destroys a co_await's temporary even when the short circuit skipped it.
      bool http2 = co_await c.readPreface();
      if (http2) {
        std::string alreadyRead(c.exchange_->input.view());
        c.releaseExchange();
        Http2Session::takeOver(c.worker_, c.handOver(), alreadyRead);
        co_return;
      }
    }
    if (!co_await c.serveExchange()) break;
  }
  c.closeTransport();
}

Task<bool> Http1Session::serveExchange() {
  HeadOutcome head = co_await readHead();
  if (head.kind == HeadOutcome::Kind::Ended) co_return false;
  if (head.kind == HeadOutcome::Kind::Refused) {
    co_await refuse(head.error);
    co_return false;
  }
  Deferred deferred;
  std::optional<Response> response = answerNow(deferred);
  if (deferred.waits()) response = co_await answerDeferred(std::move(deferred));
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
Task<Http1Session::HeadOutcome> Http1Session::readHead() {
  const Limits& limits = worker_.limits();
  Exchange& exchange = *exchange_;
  InputBuffer& input = exchange.input;
  phase_ = Phase::Head;
  setDeadline(limits.headerTimeout);
  const SteadyTime headStart = std::chrono::steady_clock::now();
  exchange.started = headStart;
  const SteadyTime headDeadline = deadline_;
  exchange.scanner.reset();
  std::size_t headLength = 0;
  std::uint64_t arrived = input.size();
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
    }
    auto [space, room] = input.prepare(kHeadReadSize, limits.maxHeaderBytes + 1);
    // A head that trickles is cut off as soon as it falls behind the minimum rate.
    deadline_ = std::min(headDeadline, paceDeadline(headStart, arrived, limits));
    long n = co_await ReadSome(*this, space, room);
    // The client went away or ran out of time before its request was complete.
    if (n <= 0) co_return HeadOutcome{HeadOutcome::Kind::Ended};
    arrived += static_cast<std::uint64_t>(n);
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
  request.secure = transport_->secure();
  body_.begin(exchange.framing, limits);
  request.body = body_.pending() ? &body_ : nullptr;
  co_return HeadOutcome{HeadOutcome::Kind::Parsed};
}

// Answers a head that can't be served, then closes.
Task<void> Http1Session::refuse(HeadError error) {
  clientErrors().refused(error, remote_);
  Response answer = Response::plainError(headErrorStatus(error));
  phase_ = Phase::Writing;
  composeHead(answer, Persistence::Close);
  if (co_await sendAnswer(answer, Payload::Send)) co_await lingerAndClose();
}

std::optional<Response> Http1Session::answerNow(Deferred& deferred) {
  Request& request = exchange_->request;
  Routing routing = routeRequest(worker_.router(), request);
  exchange_->route = routing.route;
  if (routing.badTarget) exchange_->framing.closeAfter = true;
  if (routing.answer) return std::move(routing.answer);

  if (const Handler::Immediate* immediate = routing.handler->immediate()) {
    phase_ = Phase::Handler;
    clearDeadline();
    return answerAtOnce(*immediate, request, remote_);
  }
  if (const Handler::AtOnceOrLater* either = routing.handler->atOnceOrLater()) {
    phase_ = Phase::Handler;
    clearDeadline();
    FirstAnswer first = answerAtOnceOrLater(*either, request, remote_);
    if (!first.later) return std::move(first.answer);
    deferred.later = std::move(first.later);
    return std::nullopt;
  }
  deferred.waiting = routing.handler;
  return std::nullopt;
}

Task<std::optional<Response>> Http1Session::answerDeferred(Deferred deferred) {
  if (!exchange_->output.empty()) {
    // A handler that waits may take long: the answers held back don't wait with it.
    bool sent = co_await sendHeld();
    if (!sent) co_return std::nullopt;
  }
  phase_ = Phase::Handler;
  clearDeadline();
  if (deferred.later) {
    Task<std::optional<Response>> waiting = answerLater(std::move(*deferred.later), remote_);
    co_return co_await waiting;
  }
  co_return co_await answerWhenReady(*deferred.waiting->waiting(), exchange_->request, remote_);
}

// Decides whether the connection stays open and writes the answer.
Task<Http1Session::After> Http1Session::finishExchange(Response response) {
  const Limits& limits = worker_.limits();
  const Request& request = exchange_->request;
  bool keepAlive = exchange_->framing.keepAlive && !exchange_->framing.closeAfter;
  // A body the handler left unread has to go before the next request can be read.
  bool drain = false;
  if (body_.overBudget()) {
    response = Response::plainError(503);
    response.headers.set("Retry-After", std::to_string(limits.overloadRetryAfterSeconds));
    ServerCounters::add(serverCounters().bodyBudgetRefusals);
    keepAlive = false;
  } else if (body_.tooSlow()) {
    response = Response::plainError(408);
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

  Persistence persistence = !keepAlive              ? Persistence::Close
                            : request.version == 10 ? Persistence::KeepAliveAnnounced
                                                    : Persistence::KeepAlive;
  After after = !keepAlive ? After::Linger : drain ? After::DrainBody : After::NextRequest;
  Payload payload = request.method == "HEAD" ? Payload::Omit : Payload::Send;
  phase_ = Phase::Writing;
  composeHead(response, persistence);
  // When the next request is in already, this answer waits to go out in one write with the next ones.
  bool body = withBody(response, payload);
  std::uint64_t bodyBytes = !body ? 0 : response.file ? response.file->size() : response.bodyBytes().size();
  if (after == After::NextRequest && !exchange_->input.empty() && !(body && response.file) &&
      holdFits(body ? response.bodyBytes().size() : 0)) {
    if (body) holdBody(response);
    tellObserver(response.status, bodyBytes);
    co_return after;
  }
  bool sent = co_await sendAnswer(response, payload);
  tellObserver(response.status, bodyBytes);
  if (!sent) co_return After::Stop;
  co_return after;
}

void Http1Session::tellObserver(int status, std::uint64_t bodyBytes) noexcept {
  RequestObserver* observer = worker_.observer();
  if (observer == nullptr) return;
  const Exchange& e = *exchange_;
  observer->answered(AnsweredRequest{e.request, wireStatus(status), bodyBytes,
                                     std::chrono::steady_clock::now() - e.started, e.route});
}

// After an answer: true when the connection is ready for its next request.
Task<bool> Http1Session::keepAliveOrClose(After after) {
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
