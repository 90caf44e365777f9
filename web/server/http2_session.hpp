#pragma once
// HTTP/2 over a connection's transport, with nghttp2 doing the framing, HPACK and flow control on bytes we
// read and write ourselves: each stream becomes a Request for the route table, streams run at once, each
// waiting handler in a coroutine of its own, and their answers go out interleaved as the peer's windows
// allow. The peer's floods and the protocol's time limits are bounded here (see limits.hpp). Handlers see
// only Request and Response. Internal to web/.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "web/http/handler.hpp"
#include "web/http/response.hpp"
#include "web/server/connection.hpp"

struct nghttp2_session;

namespace web {

class Http2Session final : public Connection {
 public:
  // The bytes that open an HTTP/2 connection; an HTTP/1 session that reads them hands its connection over.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  // Serves HTTP/2 over `transport` (whose peer is `remote`) from its first byte, as after TLS chose "h2";
  // `alreadyRead` are bytes of the peer's already received. Frees the session at its end. Must be called on
  // `worker`'s thread; the transport's socket is counted in the connection budget.
  static void serve(Worker& worker, std::unique_ptr<Transport> transport, std::string remote,
                    std::string_view alreadyRead = {}) noexcept;
  // Takes over a connection whose HTTP/1 session read the preface (in `alreadyRead`, with what followed).
  static void takeOver(Worker& worker, Handover handover, std::string_view alreadyRead) noexcept;

  Http2Session(Worker& worker, std::unique_ptr<Transport> transport, std::string remote);
  Http2Session(Worker& worker, Handover handover);
  ~Http2Session() override;

  // Idle after a stream, or not told of a stop yet.
  bool betweenRequests() const noexcept override { return idle() || (worker_.stopping() && !stopNoticed_); }
  bool sheddable() const noexcept override { return waitingHandlers_ == 0; }
  // At a stop, the first time: a GOAWAY goes out and the streams in flight go on; else cut off.
  void expire() override;

 private:
  struct Stream;
  class StreamBody;
  struct Callbacks;
  struct Detached;
  struct WakeableReceiving;
  struct HandlersDone;
  // Frames of one kind counted in fixed windows of time.
  struct FloodCounter {
    std::uint32_t count = 0;
    SteadyTime windowStart{};
    // Counts one more at `now`; false when that passes `limit` in the current window.
    bool add(SteadyTime now, std::chrono::milliseconds window, std::uint32_t limit) noexcept;
  };

  static Detached serveConnection(std::unique_ptr<Http2Session> self, std::string alreadyRead);
  // Sets up the library's session and queues our SETTINGS; false when it can't be had.
  bool startLibrary();
  // Gives received bytes to the library; false when the connection must end.
  bool feed(std::string_view bytes);
  // Starts the streams whose heads are complete and resumes the bodies that can go on.
  void runReady();
  // Writes what the library has to send; false when the connection failed.
  Task<bool> flush();
  // The deadline of the next wait for input: idle, a stalled answer, a head or a body that is too slow.
  SteadyTime nextDeadline(SteadyTime now) const noexcept;
  // After a wait ran out at `now`: cuts off the streams whose own time is up; false when it was the
  // connection's time.
  bool expireStreams(SteadyTime now);
  Task<void> lingerAndClose();

  void startStream(Stream& stream);
  Detached runHandler(Stream& stream, base::Task<std::optional<Response>> work);
  // Sends the answer of a stream whose handler is done (or resets it when the handler failed).
  void respond(Stream& stream, std::optional<Response> response);
  void finishHandler(Stream& stream) noexcept;
  // Frees a stream that the library closed and no handler uses any more.
  void forget(std::int32_t id) noexcept;
  Stream* find(std::int32_t id) noexcept;
  // Ends the connection with GOAWAY ENHANCE_YOUR_CALM.
  void calm() noexcept;
  bool idle() const noexcept { return servedStreams_ > 0 && streams_.empty(); }
  // Something to send, or a stream done: resumes the connection's coroutine if it waits for input.
  void wake() noexcept;

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ready_;  // streams to start or whose body reader can go on
  std::string output_;
  std::unique_ptr<char[]> input_;
  std::uint64_t servedStreams_ = 0;
  std::size_t runningHandlers_ = 0;  // streams whose handler has not answered yet
  std::size_t waitingHandlers_ = 0;  // of them, those that wait for work elsewhere
  std::size_t answering_ = 0;        // streams with answer data not sent yet
  FloodCounter resets_;
  FloodCounter controlFrames_;
  SteadyTime idleSince_;
  SteadyTime lastOutput_;
  bool wakeRequested_ = false;
  bool goawaySent_ = false;
  bool stopNoticed_ = false;
  bool ended_ = false;  // the connection is done; handlers still running only finish
  enum class Suspended : std::uint8_t { No, ForInput, ForHandlers } suspended_ = Suspended::No;
  std::coroutine_handle<> handlersWaiter_;
};

}  // namespace web
