#pragma once
// HTTP/1.x over a connection's transport: reads its requests in turn, hands each to the route table and
// its handler, writes the answers (holding pipelined ones back to go out together), and enforces the
// size and time limits of the protocol. Handlers see only Request and Response. Internal to web/.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/task.hpp"
#include "web/http/request.hpp"
#include "web/http/request_parser.hpp"
#include "web/http/response.hpp"
#include "web/server/connection.hpp"

namespace web {

class Handler;

class Http1Session final : public Connection {
 public:
  // Takes over an accepted socket (counted in the connection budget) and serves it until it ends, then
  // frees itself. Must be called on `worker`'s thread.
  static void start(Worker& worker, int fd) noexcept;
  // Serves a connection over `transport` (whose peer is `remote`) until it ends, then frees it. Must be
  // called on `worker`'s thread; the transport's socket is counted in the connection budget.
  static void serve(Worker& worker, std::unique_ptr<Transport> transport, std::string remote) noexcept;

  Http1Session(Worker& worker, std::unique_ptr<Transport> transport, std::string remote);
  ~Http1Session() override;

  bool betweenRequests() const noexcept override { return phase_ == Phase::Idle; }
  bool sheddable() const noexcept override { return phase_ != Phase::Handler; }

 private:
  // FirstWait: waiting for the first request; Idle: waiting for a next one.
  enum class Phase : std::uint8_t { FirstWait, Idle, Head, Handler, Body, Writing, Closing };

  // The body of the current request, read on the handler's demand.
  class Body final : public BodyReader {
   public:
    explicit Body(Http1Session& session) noexcept : session_(session) {}
    ~Body() override { releaseMemory(); }
    void begin(const RequestFraming& framing, const Limits& limits) noexcept;
    bool pending() const noexcept { return state_ == State::Pending; }
    bool failed() const noexcept { return state_ == State::Failed; }
    // The body could not be kept: the memory all bodies may hold together was used up.
    bool overBudget() const noexcept { return overBudget_; }
    // The body came slower than the minimum rate and was cut off.
    bool tooSlow() const noexcept { return tooSlow_; }
    bool waitsForContinue() const noexcept { return expectContinue_ && !continueSent_; }
    std::uint64_t knownRemaining() const noexcept { return remaining_; }
    bool chunked() const noexcept { return kind_ == RequestFraming::Body::Chunked; }
    // Whether the chunked coding of the bytes received so far (and not read yet) is already malformed.
    bool malformedSoFar() const noexcept;
    // Gives back to the server's budget the memory the body was counted for (its text belongs to the
    // handler, which is done with it).
    void releaseMemory() noexcept;

    Task<std::expected<std::string, std::string>> readAll(std::size_t limit) override;
    // Reads and drops the rest of the body, up to `budget` bytes; false when it is longer or can't be read.
    Task<bool> drain(std::size_t budget);

   private:
    enum class State : std::uint8_t { None, Pending, Done, Failed };
    Task<bool> sendContinue();
    Task<std::string> readLength();
    Task<std::string> readChunked(std::size_t limit);
    void fail(std::string message);
    void failLost();
    void failOverBudget();
    // Sets the connection's deadline for the next read: the pause limit, within the whole-body limit.
    void setReadDeadline() noexcept;
    // Counts `size` bytes of `body` against the server's budget and makes room for them (the capacity grows
    // geometrically, but only what is filled is counted and touched); false when the budget has no room.
    bool reserve(std::string& body, std::size_t size, std::size_t limit);
    // Notes bytes received for the body, for its minimum rate.
    void arrived(std::size_t n) noexcept { arrived_ += n; }
    // The chunk decoder and the failure's text live in the exchange: an idle connection holds neither.
    ChunkedDecoder& decoder() noexcept;
    const std::string& error() const noexcept;

    Http1Session& session_;
    State state_ = State::None;
    RequestFraming::Body kind_ = RequestFraming::Body::None;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool overBudget_ = false;
    bool tooSlow_ = false;
    bool started_ = false;      // reading began, and with it the whole-body time
    bool paceBinding_ = false;  // the wait's deadline is the minimum rate's
    SteadyTime deadline_{};
    SteadyTime startedAt_{};
    std::uint64_t arrived_ = 0;  // bytes received for it, from the head's end on
    std::uint64_t remaining_ = 0;
    std::size_t counted_ = 0;  // bytes taken from the server's budget
  };

  // The first bytes of a request, read into request storage taken only once they are there.
  struct FirstReceiving;
  using ReadFirst = TransportWait<FirstReceiving>;
  // The answers held back (a head and a body each), the answer at hand and one text after it.
  static constexpr std::size_t kHeldPieces = 2 * (kMaxHeldAnswers + 1) + 2;
  using WriteHeld = TransportWait<Sending<kHeldPieces>>;

  // Which wait applies before the first byte of a request.
  enum class Wait : std::uint8_t { FirstRequest, NextRequest };
  // Whether the connection stays open after an answer, and whether the answer says so (for HTTP/1.0).
  enum class Persistence : std::uint8_t { Close, KeepAlive, KeepAliveAnnounced };
  // Whether an answer's body goes out (not for a HEAD request).
  enum class Payload : std::uint8_t { Send, Omit };
  // What follows a written answer.
  enum class After : std::uint8_t { Stop, Linger, DrainBody, NextRequest };
  // The outcome of reading a request head: complete and parsed, refused, or the client went.
  struct HeadOutcome {
    enum class Kind : std::uint8_t { Parsed, Refused, Ended } kind;
    HeadError error{};  // when refused
  };

  struct Detached;
  static Detached run(std::unique_ptr<Http1Session> self);
  // One exchange, from its first bytes received to what follows its answer; false when the connection ends.
  Task<bool> serveExchange();
  // The phases of one exchange, in order.
  Task<HeadOutcome> readHead();
  Task<void> refuse(HeadError error);
  // What a request's handler is waited for with, when it can't answer at once.
  struct Deferred {
    const Handler* waiting = nullptr;     // a handler that answers when ready
    std::optional<Task<Response>> later;  // or the task an at-once-or-later handler gave
    bool waits() const { return waiting != nullptr || later.has_value(); }
  };
  // Routes the request and runs its handler when it answers without waiting; nothing when the handler
  // failed, or when it waits: `deferred` then says for what. Not a coroutine, so that the answers given at
  // once (nearly all) cost no frame.
  std::optional<Response> answerNow(Deferred& deferred);
  // Waits for what answerNow deferred; nothing when the handler failed, or the connection did before it ran.
  Task<std::optional<Response>> answerDeferred(Deferred deferred);
  Task<After> finishExchange(Response response);
  // Tells the server's request observer, if any, about the answer just sent or held back.
  void tellObserver(int status, std::uint64_t bodyBytes) noexcept;
  Task<bool> keepAliveOrClose(After after);

  void takeExchange();
  void releaseExchange() noexcept;
  // Adds the head of `response` to the output buffer, after the answers held back there.
  void composeHead(const Response& response, Persistence persistence);
  static bool withBody(const Response& response, Payload payload) noexcept;
  // Whether one more answer with `bodySize` bytes of body from memory may be held back.
  bool holdFits(std::size_t bodySize) const noexcept;
  // Takes over the body from memory of the answer just composed, to go out after its head.
  void holdBody(Response& response);
  // Sends the answers held back and the head at hand, then `tail`; false when the connection failed.
  Task<bool> sendHeld(std::string_view tail = {}, bool more = false);
  template <class Write>
  Task<bool> sendOutput(std::string_view tail, bool more);
  // Sends the output buffer (held answers and the composed head) and, as `payload` says, the body of
  // `response` (taking over a body from memory); false when the connection failed.
  Task<bool> sendAnswer(Response& response, Payload payload);
  Task<bool> writeFile(const FileBody& file);
  Task<void> lingerAndClose();
  // Reads on while the first bytes could be HTTP/2's connection preface; true when they are.
  Task<bool> readPreface();

  Phase phase_ = Phase::FirstWait;
  std::unique_ptr<Exchange> exchange_;
  Body body_{*this};
};

}  // namespace web
