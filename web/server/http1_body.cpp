// The request body of HTTP/1.x: read as the handler asks, by its length or its chunks, within the time
// limits and the memory all bodies share.
#include "web/server/http1_session.hpp"

#include <algorithm>
#include <cstring>

namespace web {

namespace {

constexpr std::string_view kTooLargeMessage = "http: request body too large";
constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void Http1Session::Body::begin(const RequestFraming& framing, const Limits& limits) noexcept {
  releaseMemory();
  kind_ = framing.body;
  state_ = kind_ == RequestFraming::Body::None ? State::None : State::Pending;
  remaining_ = framing.contentLength;
  expectContinue_ = framing.expectContinue;
  continueSent_ = false;
  overBudget_ = false;
  tooSlow_ = false;
  started_ = false;
  paceBinding_ = false;
  arrived_ = 0;
  decoder() = ChunkedDecoder(limits.maxChunkLineBytes, limits.maxTrailerBytes);
  session_.exchange_->bodyError.clear();
}

ChunkedDecoder& Http1Session::Body::decoder() noexcept { return session_.exchange_->bodyDecoder; }

const std::string& Http1Session::Body::error() const noexcept { return session_.exchange_->bodyError; }

void Http1Session::Body::fail(std::string message) {
  state_ = State::Failed;
  session_.exchange_->bodyError = std::move(message);
}

void Http1Session::Body::setReadDeadline() noexcept {
  const Limits& limits = session_.worker_.limits();
  SteadyTime now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    startedAt_ = now;
    deadline_ = now + limits.bodyTimeout;
  }
  SteadyTime other = std::min(now + limits.bodyInactivityTimeout, deadline_);
  SteadyTime pace = paceDeadline(startedAt_, arrived_, limits);
  paceBinding_ = pace < other;
  session_.deadline_ = std::min(other, pace);
}

bool Http1Session::Body::reserve(std::string& body, std::size_t size, std::size_t limit) {
  if (size > counted_) {
    // Counted before it is allocated, so that the budget holds even while many bodies grow at once; only
    // what arrived and one read ahead of it, so a body that declares much and sends little holds little.
    std::size_t extra = size - counted_;
    if (!session_.takeBodyShare(extra)) return false;
    if (!session_.worker_.budgets().bodyBytes.take(extra)) {
      session_.giveBackBodyShare(extra);
      return false;
    }
    counted_ += extra;
  }
  // Doubling keeps the copies of a growing body linear; the room past what is filled is never written, and
  // a large block is mapped on its own, so untouched pages cost nothing.
  if (size > body.capacity())
    body.reserve(std::min(std::max(size, body.capacity() * 2), std::max(limit, size)));
  return true;
}

void Http1Session::Body::releaseMemory() noexcept {
  if (counted_ == 0) return;
  session_.worker_.budgets().bodyBytes.giveBack(counted_);
  session_.giveBackBodyShare(counted_);
  counted_ = 0;
}

bool Http1Session::Body::malformedSoFar() const noexcept {
  if (state_ != State::Pending || kind_ != RequestFraming::Body::Chunked || !session_.exchange_) return false;
  ChunkedDecoder probe = session_.exchange_->bodyDecoder;
  std::string_view rest = session_.exchange_->input.view();
  for (;;) {
    std::size_t used = 0;
    std::string_view piece;
    ChunkedDecoder::Status status = probe.next(rest, used, piece);
    rest.remove_prefix(used);
    if (status != ChunkedDecoder::Status::Data) return status == ChunkedDecoder::Status::Error;
  }
}

Task<bool> Http1Session::Body::sendContinue() {
  Http1Session& c = session_;
  if (!expectContinue_ || continueSent_) co_return true;
  continueSent_ = true;
  if (!c.exchange_->input.empty()) co_return true;  // the client is sending the body already
  // Answers held back for earlier requests go first.
  co_return co_await c.sendHeld(kContinueLine);
}

Task<std::expected<std::string, std::string>> Http1Session::Body::readAll(std::size_t limit) {
  Http1Session& c = session_;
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
void Http1Session::Body::failLost() {
  Http1Session& c = session_;
  if (!c.expired_) {
    fail("unexpected EOF in request body");
    return;
  }
  if (!c.worker_.stopping()) c.expired_ = false;
  if (paceBinding_ && !c.worker_.stopping()) {
    tooSlow_ = true;
    fail("http: request body too slow");
    return;
  }
  fail("http: timeout reading request body");
}

void Http1Session::Body::failOverBudget() {
  overBudget_ = true;
  fail("http: too many request bodies in memory");
}

// The body grows as its bytes arrive (never to the declared length up front), each step counted against
// the memory all bodies may hold together.
Task<std::string> Http1Session::Body::readLength() {
  Http1Session& c = session_;
  InputBuffer& input = c.exchange_->input;
  const auto total = static_cast<std::size_t>(remaining_);
  std::string body;
  std::size_t have = 0;
  while (have < total) {
    if (have == body.size()) {
      // Room for what came so far again, from a small first step up to one full read: memory follows the
      // bytes that arrive, so a flood of bodies that each send a byte holds a few KiB apiece.
      std::size_t next = std::min(total, have + std::clamp(have, kBodyFirstReadAhead, kBodyReadSize));
      if (!reserve(body, next, total)) {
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
    arrived(static_cast<std::size_t>(n));
    have += static_cast<std::size_t>(n);
  }
  body.resize(have);
  remaining_ -= have;
  if (state_ != State::Failed) state_ = State::Done;
  co_return body;
}

Task<std::string> Http1Session::Body::readChunked(std::size_t limit) {
  Http1Session& c = session_;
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
      if (!reserve(body, needed, limit)) {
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
    arrived(static_cast<std::size_t>(n));
    input.commit(static_cast<std::size_t>(n));
  }
  co_return body;
}

Task<bool> Http1Session::Body::drain(std::size_t budget) {
  Http1Session& c = session_;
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
    arrived(static_cast<std::size_t>(n));
    input.commit(static_cast<std::size_t>(n));
  }
}

}  // namespace web
