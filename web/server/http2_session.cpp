#include "web/server/http2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/logger.hpp"
#include "web/http/host.hpp"
#include "web/http/response_head.hpp"
#include "web/server/dispatch.hpp"
#include "web/server/limits.hpp"
#include "web/server/request_observer.hpp"

namespace web {

namespace {

constexpr std::string_view kTooLargeMessage = "http: request body too large";
constexpr long kWoken = -2;  // a wait for input ended because there is something else to do

void logQuietly(std::string_view message) noexcept {
  try {
    base::log(std::string(message));
  } catch (...) {
    // Out of memory even for the log line.
  }
}

// Fields of HTTP/1 that say how one connection is used: HTTP/2 has none of them (RFC 9113 §8.2.2), and
// Content-Length is ours to give.
bool isConnectionField(std::string_view lowerName) noexcept {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "content-length";
}

// An answer's fields as HTTP/2 sends them: names in lower case, no connection fields, and a CR, LF or NUL
// in a value sent as a space, as on HTTP/1. The names and values are written one after another into one
// text, which a worker keeps from answer to answer (the library copies what it is given).
class AnswerFields {
 public:
  // Empties the list for the next answer; storage grown past a large head is freed.
  void clear() noexcept {
    constexpr std::size_t kKeptText = 8 * 1024;  // far more than any head of ours
    if (text_.capacity() > kKeptText) std::string().swap(text_);
    text_.clear();
    spans_.clear();
    ownDate_ = false;
  }
  void add(std::string_view name, std::string_view value) {
    if (name.empty() || name.front() == ':') return;
    const std::size_t at = text_.size();
    text_.append(name);
    char* lower = text_.data() + at;
    for (std::size_t i = 0; i < name.size(); ++i) lower[i] = base::ascii::lower(lower[i]);
    const std::string_view lowerName(lower, name.size());
    if (isConnectionField(lowerName)) {
      text_.resize(at);
      return;
    }
    if (lowerName == "date") ownDate_ = true;
    text_.append(value);
    char* clean = text_.data() + at + name.size();
    for (std::size_t i = 0; i < value.size(); ++i)
      if (clean[i] == '\r' || clean[i] == '\n' || clean[i] == '\0') clean[i] = ' ';
    spans_.push_back(Span{at, name.size(), value.size()});
  }
  void addAlways(std::string_view name, std::string_view value) {
    spans_.push_back(Span{text_.size(), name.size(), value.size()});
    text_.append(name);
    text_.append(value);
  }
  bool ownDate() const noexcept { return ownDate_; }
  // The fields as the library takes them; they point into this list, which must not change meanwhile.
  const std::vector<nghttp2_nv>& list() {
    list_.clear();
    for (const Span& span : spans_) {
      auto* name = reinterpret_cast<std::uint8_t*>(text_.data() + span.at);
      list_.push_back(
          nghttp2_nv{name, name + span.nameLength, span.nameLength, span.valueLength, NGHTTP2_NV_FLAG_NONE});
    }
    return list_;
  }

 private:
  struct Span {
    std::size_t at;  // where the name starts in text_; its value follows it
    std::size_t nameLength;
    std::size_t valueLength;
  };
  std::string text_;
  std::vector<Span> spans_;
  std::vector<nghttp2_nv> list_;
  bool ownDate_ = false;
};

}  // namespace

// The request body of one stream: its DATA, kept as it arrives within the stream's window until the
// handler reads it, counted against the memory all bodies share and the client's share of it.
class Http2Session::StreamBody final : public BodyReader {
 public:
  StreamBody(Http2Session& session, std::int32_t id) noexcept : session_(session), id_(id) {}
  ~StreamBody() override { release(); }

  Task<std::expected<std::string, std::string>> readAll(std::size_t limit) override;

  void setDeclaredLength(std::uint64_t length) noexcept { declared_ = length; }
  // DATA of the stream came.
  void arrived(std::string_view data);
  // The client ended the stream (or it had no body).
  void ended() noexcept { settle(State::Complete, {}); }
  // The stream ended without the rest of the body.
  void lost() noexcept { settle(State::Failed, "unexpected EOF in request body"); }
  // The body's time ran out at `now`.
  void expire(SteadyTime now) noexcept;
  // The handler is done: what is kept goes back, and what still comes is dropped.
  void finish() noexcept;
  bool complete() const noexcept { return state_ == State::Complete; }
  bool overBudget() const noexcept { return overBudget_; }
  bool tooSlow() const noexcept { return tooSlow_; }
  // Whether a reader waits, and until when.
  bool waiting() const noexcept { return static_cast<bool>(reader_); }
  SteadyTime deadline() const noexcept;
  // Resumes the reader when the body is done one way or the other.
  void resumeIfSettled() noexcept {
    if (reader_ && state_ != State::Receiving) std::exchange(reader_, nullptr).resume();
  }

 private:
  enum class State : std::uint8_t { Receiving, Complete, Failed };
  struct Settled {
    StreamBody& body;
    bool await_ready() const noexcept { return body.state_ != State::Receiving; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { body.reader_ = handle; }
    void await_resume() const noexcept {}
  };

  void settle(State state, std::string_view why) noexcept;
  void consume(std::size_t n) noexcept { nghttp2_session_consume(session_.session_, id_, n); }
  void release() noexcept;

  Http2Session& session_;
  std::int32_t id_;
  State state_ = State::Receiving;
  bool reading_ = false;   // the handler reads it: the window opens as the bytes come
  bool dropping_ = false;  // the handler is done, or the body failed: what comes is dropped
  bool taken_ = false;
  bool overBudget_ = false;
  bool tooSlow_ = false;
  std::optional<std::uint64_t> declared_;
  std::size_t limit_ = 0;
  std::string received_;
  std::size_t counted_ = 0;  // bytes taken from the budgets
  std::uint64_t arrivedSinceRead_ = 0;
  SteadyTime readStart_{};
  SteadyTime lastArrival_{};
  std::string error_;
  std::coroutine_handle<> reader_;
};

struct Http2Session::Stream {
  Stream(Http2Session& session, std::int32_t streamId) : id(streamId), body(session, streamId) {}

  std::int32_t id;
  Request request;
  std::string authority;
  bool hasAuthority = false;
  bool hasHost = false;
  std::size_t headerBytes = 0;
  std::size_t headerFields = 0;
  bool headTooLarge = false;
  bool headComplete = false;
  bool requestEnded = false;  // the client ended its side
  bool withoutBody = false;   // it ended with its head
  bool started = false;
  bool handlerRunning = false;
  bool closed = false;  // the library closed it
  // The answer went out whole while the client still sends its body: what comes is dropped, up to a bound
  // and for a while, before the stream is reset (some clients take a reset as a failure even then).
  bool draining = false;
  SteadyTime answeredAt{};
  std::uint64_t drained = 0;
  SteadyTime openedAt{};
  std::string_view route = "none";  // the route table's pattern that answered, for the observer
  StreamBody body;
  // The answer being sent, and where in its body the next DATA starts: the piece (for a file: a part's
  // text, the part's stretch of the file, ..., the closing text) and the offset in it.
  std::optional<Response> answer;
  bool answerPending = false;
  std::size_t piece = 0;
  std::uint64_t within = 0;
};

void Http2Session::StreamBody::settle(State state, std::string_view why) noexcept {
  if (state_ != State::Receiving) return;
  state_ = state;
  if (state == State::Failed) {
    try {
      error_ = why;
    } catch (...) {
    }
    dropping_ = true;
  }
  if (reader_) {
    try {
      session_.ready_.push_back(id_);
    } catch (...) {
      std::exchange(reader_, nullptr).resume();  // no memory to queue it: at once
    }
  }
}

void Http2Session::StreamBody::arrived(std::string_view data) {
  if (dropping_ || state_ != State::Receiving) {
    consume(data.size());
    return;
  }
  const std::size_t n = data.size();
  if (!session_.takeBodyShare(n)) {
    overBudget_ = true;
  } else if (!session_.worker_.budgets().bodyBytes.take(n)) {
    session_.giveBackBodyShare(n);
    overBudget_ = true;
  }
  if (overBudget_) {
    consume(n + received_.size());
    received_.clear();
    settle(State::Failed, "http: too many request bodies in memory");
    return;
  }
  counted_ += n;
  lastArrival_ = std::chrono::steady_clock::now();
  if (reading_) {
    arrivedSinceRead_ += n;
    if (received_.size() + n > limit_) {
      consume(n + received_.size());
      received_.clear();
      settle(State::Failed, kTooLargeMessage);
      return;
    }
    consume(n);  // the handler takes it: the client may send the next
  }
  received_.append(data);
}

Task<std::expected<std::string, std::string>> Http2Session::StreamBody::readAll(std::size_t limit) {
  if (taken_) co_return std::string();
  if (state_ == State::Failed) co_return std::unexpected(error_);
  if (declared_ && *declared_ > limit) co_return std::unexpected(std::string(kTooLargeMessage));
  if (received_.size() > limit) {
    settle(State::Failed, kTooLargeMessage);
    co_return std::unexpected(error_);
  }
  if (!reading_) {
    reading_ = true;
    limit_ = limit;
    readStart_ = lastArrival_ = std::chrono::steady_clock::now();
    arrivedSinceRead_ = received_.size();
    consume(received_.size());
    session_.wake();  // the window it opens goes out
  }
  co_await Settled{*this};
  reading_ = false;
  if (state_ == State::Failed) co_return std::unexpected(error_);
  taken_ = true;
  co_return std::move(received_);
}

SteadyTime Http2Session::StreamBody::deadline() const noexcept {
  const Limits& limits = session_.worker_.limits();
  SteadyTime other = std::min(lastArrival_ + limits.bodyInactivityTimeout, readStart_ + limits.bodyTimeout);
  return std::min(other, paceDeadline(readStart_, arrivedSinceRead_, session_.worker_.limits()));
}

void Http2Session::StreamBody::expire(SteadyTime now) noexcept {
  const Limits& limits = session_.worker_.limits();
  SteadyTime other = std::min(lastArrival_ + limits.bodyInactivityTimeout, readStart_ + limits.bodyTimeout);
  if (now < other) {
    tooSlow_ = true;
    settle(State::Failed, "http: request body too slow");
  } else {
    settle(State::Failed, "http: timeout reading request body");
  }
}

void Http2Session::StreamBody::finish() noexcept {
  if (!reading_ && !received_.empty()) consume(received_.size());
  std::string().swap(received_);
  dropping_ = true;
  release();
}

void Http2Session::StreamBody::release() noexcept {
  if (counted_ == 0) return;
  session_.worker_.budgets().bodyBytes.giveBack(counted_);
  session_.giveBackBodyShare(counted_);
  counted_ = 0;
}

bool Http2Session::FloodCounter::add(SteadyTime now, std::chrono::milliseconds window,
                                     std::uint32_t limit) noexcept {
  if (now - windowStart >= window) {
    windowStart = now;
    count = 0;
  }
  return ++count <= limit;
}

// The library's callbacks: plain functions that find the session in their user data and never throw.
struct Http2Session::Callbacks {
  static Http2Session& of(void* user) noexcept { return *static_cast<Http2Session*>(user); }

  static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session& c = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::int32_t id = frame->hd.stream_id;
    // Streams whose handler still runs after a reset count too: a reset frees the library's stream, not
    // the work it started.
    if (c.streams_.size() >= kHttp2MaxConcurrentStreams) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      if (!c.resets_.add(std::chrono::steady_clock::now(), kHttp2ResetWindow, kHttp2MaxResetsPerWindow))
        c.calm();
      return 0;
    }
    try {
      auto stream = std::make_unique<Stream>(c, id);
      stream->openedAt = std::chrono::steady_clock::now();
      stream->request.version = 20;
      stream->request.remoteAddr = c.remote_;
      stream->request.secure = c.transport_->secure();
      c.streams_.emplace(id, std::move(stream));
      c.markWaiting(false);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // no memory for it: the stream is reset
    }
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameBytes,
                    std::size_t nameLength, const std::uint8_t* valueBytes, std::size_t valueLength,
                    std::uint8_t, void* user) {
    Http2Session& c = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = c.find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    const Limits& limits = c.worker_.limits();
    // The header list as RFC 9113 counts it, within the HTTP/1 head's limits; the fields of trailers
    // count as well, and are not kept.
    s->headerBytes += nameLength + valueLength + 32;
    ++s->headerFields;
    if (s->headerBytes > limits.maxHeaderBytes || s->headerFields > limits.maxHeaderFields)
      s->headTooLarge = true;
    if (s->headTooLarge || s->headComplete) return 0;
    std::string_view name(reinterpret_cast<const char*>(nameBytes), nameLength);
    std::string_view value(reinterpret_cast<const char*>(valueBytes), valueLength);
    try {
      Request& request = s->request;
      if (name.starts_with(':')) {
        if (name == ":method") {
          request.method = value;
        } else if (name == ":path") {
          request.target = value;
        } else if (name == ":authority") {
          s->authority = value;
          s->hasAuthority = true;
        }
        return 0;
      }
      if (name == "host") s->hasHost = true;
      if (name == "content-length") {
        std::uint64_t length = 0;
        for (char ch : value) length = length * 10 + static_cast<std::uint64_t>(ch - '0');
        s->body.setDeclaredLength(length);  // the library checked its digits, and checks it against DATA
      }
      // Cookies may come as one field each; a handler sees them as HTTP/1 sends them (RFC 9113 §8.2.3).
      if (name == "cookie") {
        for (const auto& field : request.headers.fields()) {
          if (field.name != "cookie") continue;
          std::string joined = field.value + "; ";
          joined.append(value);
          request.headers.set("cookie", joined);
          return 0;
        }
      }
      request.headers.add(name, value);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Session& c = of(user);
    const SteadyTime now = std::chrono::steady_clock::now();
    const bool endsStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    Stream* s = frame->hd.stream_id != 0 ? c.find(frame->hd.stream_id) : nullptr;
    bool flood = false;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (s == nullptr) break;
        if (!s->headComplete && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          s->headComplete = true;
          s->withoutBody = endsStream;
          try {
            c.ready_.push_back(s->id);
          } catch (...) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
          }
        }
        if (endsStream) {
          s->requestEnded = true;
          s->body.ended();
        }
        break;
      case NGHTTP2_DATA:
        if (frame->hd.length == 0 && !endsStream)
          flood = !c.controlFrames_.add(now, std::chrono::seconds(1), kHttp2MaxControlFramesPerSecond);
        if (s != nullptr && endsStream) {
          s->requestEnded = true;
          s->body.ended();
        }
        break;
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
          flood = !c.controlFrames_.add(now, std::chrono::seconds(1), kHttp2MaxControlFramesPerSecond);
        break;
      case NGHTTP2_PRIORITY:
        flood = !c.controlFrames_.add(now, std::chrono::seconds(1), kHttp2MaxControlFramesPerSecond);
        break;
      case NGHTTP2_RST_STREAM:
        flood = !c.resets_.add(now, kHttp2ResetWindow, kHttp2MaxResetsPerWindow);
        break;
      default:
        break;
    }
    if (flood) c.calm();
    return 0;
  }

  static int dataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t length, void* user) {
    Http2Session& c = of(user);
    Stream* s = c.find(id);
    if (s == nullptr) {
      nghttp2_session_consume(session, id, length);
      return 0;
    }
    if (s->draining) {
      nghttp2_session_consume(session, id, length);
      s->drained += length;
      if (s->drained > c.worker_.limits().maxDrainBytes) {
        s->draining = false;  // reset once
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    try {
      s->body.arrived(std::string_view(reinterpret_cast<const char*>(data), length));
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int frameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Session& c = of(user);
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream* s = c.find(frame->hd.stream_id);
    // The answer is complete while the client still sends. RFC 9113 §8.1 lets us tell it to stop with a
    // reset, but curl, among others, then reports the answer as failed; a small rest is taken in as on
    // HTTP/1, and the reset waits for a body larger than that or one that takes too long.
    if (s != nullptr && !s->requestEnded) {
      s->draining = true;
      s->answeredAt = std::chrono::steady_clock::now();
    }
    return 0;
  }

  static int streamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    Http2Session& c = of(user);
    Stream* s = c.find(id);
    if (s == nullptr) return 0;
    s->closed = true;
    if (s->answerPending) {
      s->answerPending = false;
      --c.answering_;
    }
    s->body.lost();
    if (!s->handlerRunning) c.forget(id);
    return 0;
  }

  // Fills a DATA frame of a stream's answer from its body in memory or its file.
  static ssize_t readAnswer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    Http2Session& c = of(user);
    Stream& s = *static_cast<Stream*>(source->ptr);
    const Response& answer = *s.answer;
    std::size_t filled = 0;
    bool done = false;
    if (!answer.file) {
      std::string_view bytes = answer.bodyBytes();
      filled = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size() - s.within));
      std::memcpy(buffer, bytes.data() + s.within, filled);
      s.within += filled;
      done = s.within == bytes.size();
    } else {
      const FileBody& file = *answer.file;
      const std::size_t pieces = 2 * file.parts.size() + 1;
      while (filled < length && s.piece < pieces) {
        const std::size_t room = length - filled;
        if (s.piece == pieces - 1 || s.piece % 2 == 0) {
          std::string_view text = s.piece == pieces - 1 ? std::string_view(file.trailer)
                                                        : std::string_view(file.parts[s.piece / 2].prefix);
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, text.size() - s.within));
          std::memcpy(buffer + filled, text.data() + s.within, n);
          filled += n;
          s.within += n;
          if (s.within == text.size()) {
            ++s.piece;
            s.within = 0;
          }
          continue;
        }
        const FileBody::Part& part = file.parts[s.piece / 2];
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, part.length - s.within));
        if (want > 0) {
          ssize_t n =
              ::pread(file.file.get(), buffer + filled, want, static_cast<off_t>(part.offset + s.within));
          if (n < 0 && errno == EINTR) continue;
          // The file is shorter than the answer said, or can't be read: the stream is reset.
          if (n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
          filled += static_cast<std::size_t>(n);
          s.within += static_cast<std::uint64_t>(n);
        }
        if (s.within == part.length) {
          ++s.piece;
          s.within = 0;
        }
      }
      done = s.piece == pieces;
    }
    if (done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (s.answerPending) {
        s.answerPending = false;
        --c.answering_;
      }
    }
    return static_cast<ssize_t>(filled);
  }
};

// A coroutine that runs on its own: the connection's, and each waiting handler's.
struct Http2Session::Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { logQuietly("http: connection ended by an unexpected fault"); }
  };
};

// A wait for input that also ends when something else is to be done (an answer to send, a stream done):
// the byte count, 0 at the end of the stream, -1 on an error or when cut off, or kWoken.
struct Http2Session::WakeableReceiving {
  static constexpr bool writes = false;
  long received = -1;

  bool attempt(Connection& connection, Readiness& waitFor) noexcept {
    auto& c = static_cast<Http2Session&>(connection);
    if (std::exchange(c.wakeRequested_, false)) {
      received = kWoken;
      return true;
    }
    // With no stream open the connection waits with no read buffer, and takes one when bytes are there.
    if (!c.input_) {
      if (!c.transport_->readable()) {
        waitFor = Readiness::Readable;
        return false;
      }
      c.input_ = c.worker_.takeReadBuffer();
      if (!c.input_) return true;  // no memory for it: the connection ends
    }
    Receiving read{c.input_.get(), kBodyReadSize};
    if (!read.attempt(c, waitFor)) {
      if (c.streams_.empty()) c.worker_.giveBackReadBuffer(std::move(c.input_));
      return false;
    }
    received = read.result();
    return true;
  }
  void cutOff() noexcept { received = -1; }
  long result() const noexcept { return received; }
};

// Waits until no handler runs any more.
struct Http2Session::HandlersDone {
  Http2Session& c;
  bool await_ready() const noexcept { return c.runningHandlers_ == 0; }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    c.handlersWaiter_ = handle;
    c.suspended_ = Suspended::ForHandlers;
  }
  void await_resume() const noexcept {}
};

void Http2Session::serve(Worker& worker, std::unique_ptr<Transport> transport, std::string remote,
                         std::string_view alreadyRead) noexcept {
  std::unique_ptr<Http2Session> session;
  std::string already;
  try {
    session = std::make_unique<Http2Session>(worker, std::move(transport), std::move(remote));
    already = alreadyRead;
  } catch (...) {
    // No memory for the session: the transport (if it was still ours) closes, and the count goes back.
    if (!session) worker.budgets().connections.giveBack(1);
    return;
  }
  serveConnection(std::move(session), std::move(already));
}

void Http2Session::takeOver(Worker& worker, Handover handover, std::string_view alreadyRead) noexcept {
  std::unique_ptr<Http2Session> session;
  std::string already;
  try {
    already = alreadyRead;
    session = std::make_unique<Http2Session>(worker, std::move(handover));
  } catch (...) {
    // No memory for the session: the socket closes, and its counts go back.
    if (!session) {
      if (handover.transport) {
        handover.transport->close();
        worker.budgets().connections.giveBack(1);
      }
      if (handover.limitedPeer) worker.peerLimits()->release(*handover.limitedPeer);
    }
    return;
  }
  serveConnection(std::move(session), std::move(already));
}

Http2Session::Http2Session(Worker& worker, std::unique_ptr<Transport> transport, std::string remote)
    : Connection(worker, std::move(transport), std::move(remote)) {}

Http2Session::Http2Session(Worker& worker, Handover handover) : Connection(worker, std::move(handover)) {}

Http2Session::~Http2Session() {
  streams_.clear();  // their bodies give their memory back before the library's session goes
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Session::startLibrary() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::streamClosed);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // The windows open as handlers take the bodies, so that a body no one reads holds only its window.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(options, kHttp2HpackTableBytes);
  nghttp2_option_set_max_continuations(options, kHttp2MaxContinuations);
  int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(worker_.limits().maxHeaderBytes, UINT32_MAX))},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHttp2HpackTableBytes},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindowBytes},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(kHttp2ConnectionWindowBytes)) == 0;
}

bool Http2Session::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (used < 0) {
      // A connection error. The library queues a GOAWAY for most; for a flood it gives up at once, and the
      // GOAWAY is ours to send.
      bool flood = used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
      nghttp2_session_terminate_session(session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(used));
  }
  return true;
}

Http2Session::Stream* Http2Session::find(std::int32_t id) noexcept {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::forget(std::int32_t id) noexcept {
  streams_.erase(id);
  if (!streams_.empty()) return;
  idleSince_ = std::chrono::steady_clock::now();
  markWaiting(true);
}

void Http2Session::calm() noexcept { nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM); }

void Http2Session::wake() noexcept {
  if (suspended_ == Suspended::ForHandlers) {
    if (runningHandlers_ > 0) return;
    suspended_ = Suspended::No;
    std::exchange(handlersWaiter_, nullptr).resume();  // last: the session may end inside
    return;
  }
  wakeRequested_ = true;
  if (suspended_ == Suspended::ForInput && waiter_ != nullptr) std::exchange(waiter_, nullptr)->ready(true);
}

void Http2Session::expire() {
  if (!worker_.stopping() || stopNoticed_ || goawaySent_ || idle()) {
    Connection::expire();
    return;
  }
  stopNoticed_ = true;
  wakeRequested_ = true;
  // Resumed from the loop, not from inside the caller that walks the connections.
  if (suspended_ == Suspended::ForInput && waiter_ != nullptr) {
    Waiter* waiter = std::exchange(waiter_, nullptr);
    worker_.post([waiter] { waiter->ready(true); });
  }
}

void Http2Session::runReady() {
  while (!ready_.empty()) {
    std::vector<std::int32_t> ids;
    ids.swap(ready_);
    for (std::int32_t id : ids) {
      Stream* s = find(id);
      if (s == nullptr) continue;
      if (!s->started && s->headComplete) {
        startStream(*s);
      } else {
        s->body.resumeIfSettled();
      }
    }
  }
}

void Http2Session::startStream(Stream& s) {
  s.started = true;
  ++servedStreams_;
  if (s.headTooLarge) {
    respond(s, Response::plainError(431));
    return;
  }
  Request& request = s.request;
  if (s.hasAuthority) {
    // :authority stands for Host; a Host that names another is a malformed request (RFC 9113 §8.3.1).
    if (s.hasHost && !equalsIgnoreCase(*request.headers.get("host"), s.authority)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    if (!s.hasHost) request.headers.add("host", s.authority);
  }
  std::optional<std::string_view> host = request.headers.get("host");
  if (!host || !isValidHostValue(*host)) {
    respond(s, Response::plainError(400));
    return;
  }
  request.body = s.withoutBody ? nullptr : &s.body;
  Routing routing = routeRequest(worker_.router(), request);
  s.route = routing.route;
  if (routing.answer) {
    respond(s, std::move(routing.answer));
    return;
  }
  if (const Handler::Immediate* immediate = routing.handler->immediate()) {
    respond(s, answerAtOnce(*immediate, request, remote_));
    return;
  }
  std::optional<base::Task<std::optional<Response>>> work;
  if (const Handler::AtOnceOrLater* either = routing.handler->atOnceOrLater()) {
    FirstAnswer first = answerAtOnceOrLater(*either, request, remote_);
    if (!first.later) {
      respond(s, std::move(first.answer));
      return;
    }
    work.emplace(answerLater(std::move(*first.later), remote_));
  } else {
    work.emplace(answerWhenReady(*routing.handler->waiting(), request, remote_));
  }
  s.handlerRunning = true;
  ++runningHandlers_;
  ++waitingHandlers_;
  runHandler(s, std::move(*work));
}

Http2Session::Detached Http2Session::runHandler(Stream& s, base::Task<std::optional<Response>> work) {
  {
    std::optional<Response> response;
    try {
      response = co_await work;
    } catch (...) {
      // No memory to run it: the stream is reset below.
    }
    try {
      respond(s, std::move(response));
    } catch (...) {
      if (!ended_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  finishHandler(s);
  wake();  // last: the session may end inside
}

void Http2Session::finishHandler(Stream& s) noexcept {
  s.handlerRunning = false;
  --runningHandlers_;
  --waitingHandlers_;
  if (s.closed) forget(s.id);
}

void Http2Session::respond(Stream& s, std::optional<Response> response) {
  s.body.finish();
  if (ended_ || s.closed) return;
  if (!response) {
    // The handler failed (the log says why): this stream ends, the others go on.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (s.body.overBudget()) {
    response = Response::plainError(503);
    response->headers.set("Retry-After", std::to_string(worker_.limits().overloadRetryAfterSeconds));
  } else if (s.body.tooSlow()) {
    response = Response::plainError(408);
  }
  Response& answer = *response;
  const int status = wireStatus(answer.status);
  const std::uint64_t length = answer.file ? answer.file->size() : answer.bodyBytes().size();

  thread_local AnswerFields fields;
  fields.clear();
  fields.addAlways(":status", std::to_string(status));
  const SharedFields* shared = answer.sharedFields;
  for (const auto& field : answer.headers.fields()) fields.add(field.name, field.value);
  if (shared != nullptr) {
    for (const auto& field : shared->fields().fields())
      if (!answer.headers.has(field.name)) fields.add(field.name, field.value);
  }
  if (!fields.ownDate()) fields.addAlways("date", worker_.date());
  const bool allowsBody = statusAllowsBody(status);
  if (allowsBody) fields.addAlways("content-length", std::to_string(length));
  const std::vector<nghttp2_nv>& list = fields.list();

  const bool withBody = allowsBody && length > 0 && s.request.method != "HEAD";
  nghttp2_data_provider provider{};
  if (withBody) {
    s.answer = std::move(answer);
    s.piece = 0;
    s.within = 0;
    provider.source.ptr = &s;
    provider.read_callback = &Callbacks::readAnswer;
  }
  if (nghttp2_submit_response(session_, s.id, list.data(), list.size(), withBody ? &provider : nullptr) !=
      0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (withBody) {
    s.answerPending = true;
    ++answering_;
  }
  if (RequestObserver* observer = worker_.observer())
    observer->answered(AnsweredRequest{s.request, status, withBody ? length : 0,
                                       std::chrono::steady_clock::now() - s.openedAt, s.route});
}

Task<bool> Http2Session::flush() {
  // A batch is gathered into room made once, instead of a string grown by doubling and copied each time.
  // The last frame gathered may pass the batch's size by one frame of ours (16 KiB of DATA and its head).
  constexpr std::size_t kGatherRoom = kHttp2WriteBatch + 16 * 1024 + 64;
  for (;;) {
    output_.clear();
    if (output_.capacity() < kGatherRoom) {
      output_ = worker_.takeWriteBuffer();
      if (output_.capacity() < kGatherRoom) output_.reserve(kGatherRoom);
    }
    while (output_.size() < kHttp2WriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return false;
      if (n == 0) break;
      output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (output_.empty()) co_return true;
    WriteAll write(*this);
    write.add(output_);
    if (!co_await write) co_return false;
    lastOutput_ = std::chrono::steady_clock::now();
  }
}

SteadyTime Http2Session::nextDeadline(SteadyTime now) const noexcept {
  const Limits& limits = worker_.limits();
  SteadyTime deadline = SteadyTime::max();
  // PINGs and SETTINGS don't keep a connection open: only a stream ends its idle time.
  if (streams_.empty())
    deadline = idleSince_ + (servedStreams_ == 0 ? limits.headerTimeout : limits.idleTimeout);
  // A peer whose windows stay shut is a slow reader, cut off as on HTTP/1.
  if (answering_ > 0) deadline = std::min(deadline, lastOutput_ + limits.writeInactivityTimeout);
  for (const auto& [id, s] : streams_) {
    if (!s->headComplete) deadline = std::min(deadline, s->openedAt + limits.headerTimeout);
    if (s->body.waiting()) deadline = std::min(deadline, s->body.deadline());
    if (s->draining) deadline = std::min(deadline, s->answeredAt + limits.lingerTimeout);
  }
  return std::max(deadline, now);
}

bool Http2Session::expireStreams(SteadyTime now) {
  const Limits& limits = worker_.limits();
  if (streams_.empty()) return false;
  if (answering_ > 0 && now >= lastOutput_ + limits.writeInactivityTimeout) return false;
  bool any = false;
  for (auto& [id, s] : streams_) {
    if (!s->headComplete && now >= s->openedAt + limits.headerTimeout) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      any = true;
    } else if (s->body.waiting() && now >= s->body.deadline()) {
      s->body.expire(now);
      any = true;
    } else if (s->draining && now >= s->answeredAt + limits.lingerTimeout) {
      s->draining = false;  // reset once
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      any = true;
    }
  }
  return any;
}

Task<void> Http2Session::lingerAndClose() {
  if (!expired_ && open()) {
    // Half-close, then take in what the client still sends for a moment, so that our GOAWAY is read
    // rather than lost to a reset.
    shutdownSending();
    setDeadline(worker_.limits().lingerTimeout);
    std::size_t budget = worker_.limits().maxDrainBytes;
    auto buffer = std::make_unique<char[]>(kHeadReadSize);
    for (;;) {
      long n = co_await ReadSome(*this, buffer.get(), kHeadReadSize);
      if (n <= 0 || static_cast<std::size_t>(n) > budget) break;
      budget -= static_cast<std::size_t>(n);
    }
  }
  closeTransport();
}

Http2Session::Detached Http2Session::serveConnection(std::unique_ptr<Http2Session> self,
                                                     std::string alreadyRead) {
  Http2Session& c = *self;
  const SteadyTime start = std::chrono::steady_clock::now();
  c.idleSince_ = start;
  c.lastOutput_ = start;
  c.markWaiting(true);
  bool linger = false;
  try {
    bool fine = c.startLibrary() && c.feed(alreadyRead);
    std::string().swap(alreadyRead);
    if (!fine && c.session_ != nullptr) {
      linger = true;
      co_await c.flush();  // the GOAWAY the library queued for a bad start
    }
    while (fine) {
      c.runReady();
      if (c.worker_.stopping() && !c.goawaySent_) {
        // No new streams; those in flight finish within the grace time.
        c.goawaySent_ = true;
        nghttp2_submit_goaway(c.session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(c.session_), NGHTTP2_NO_ERROR, nullptr,
                              0);
      }
      if (!co_await c.flush()) break;
      if (nghttp2_session_want_read(c.session_) == 0 && nghttp2_session_want_write(c.session_) == 0) {
        linger = true;  // a GOAWAY of ours went out
        break;
      }
      if (c.goawaySent_ && c.streams_.empty()) {
        linger = true;
        break;
      }
      if (std::exchange(c.wakeRequested_, false) || !c.ready_.empty()) continue;
      // An idle connection keeps no read buffer nor output.
      if (c.streams_.empty()) {
        c.worker_.giveBackReadBuffer(std::move(c.input_));
        c.worker_.giveBackWriteBuffer(std::exchange(c.output_, std::string()));
      }
      c.deadline_ = c.nextDeadline(std::chrono::steady_clock::now());
      c.suspended_ = Suspended::ForInput;
      long n = co_await TransportWait<WakeableReceiving>(c);
      c.suspended_ = Suspended::No;
      if (n == kWoken) continue;
      if (n > 0) {
        if (!c.feed(std::string_view(c.input_.get(), static_cast<std::size_t>(n)))) {
          linger = true;
          co_await c.flush();
          break;
        }
        continue;
      }
      if (n < 0 && c.expired_ && !c.worker_.stopping() && c.expireStreams(std::chrono::steady_clock::now())) {
        c.expired_ = false;
        continue;
      }
      break;
    }
  } catch (...) {
    logQuietly("http: connection ended by an unexpected fault");
  }
  c.ended_ = true;
  try {
    if (linger) co_await c.lingerAndClose();
  } catch (...) {
  }
  c.closeTransport();
  // The handlers still running use their streams: their bodies fail, and the session waits for them.
  for (auto& [id, s] : c.streams_) s->body.lost();
  try {
    c.runReady();
  } catch (...) {
  }
  co_await HandlersDone{c};
}

}  // namespace web
