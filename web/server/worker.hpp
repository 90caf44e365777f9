#pragma once
// One server thread: its event loop and what the connections on it share (spare request storage, the Date
// text, the time-limit sweep, the orderly stop). Everything here is touched only from that thread, except
// where a comment says otherwise. Internal to web/.

#include <atomic>
#include <chrono>
#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/server/budget.hpp"
#include "web/server/event_loop.hpp"
#include "web/server/limits.hpp"
#include "base/loop_resumer.hpp"
#include "web/http/request.hpp"
#include "web/http/request_parser.hpp"

namespace web {

class Router;
class Connection;

// Bytes received and not yet used: [begin, end) of a heap block that grows on demand.
class InputBuffer {
 public:
  std::string_view view() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  std::size_t capacity() const noexcept { return capacity_; }
  void consume(std::size_t n) noexcept;
  // Free room after the data, at least min(want, limit - size()) bytes (moving or growing the block; the
  // block never grows past `limit` bytes unless the data already needs it).
  std::pair<char*, std::size_t> prepare(std::size_t want, std::size_t limit);
  void commit(std::size_t n) noexcept { end_ += n; }
  // Drops the data and a block grown past `keep` bytes.
  void clear(std::size_t keep) noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The body from memory of an answer held back, to go out after its head in the exchange's output.
struct HeldBody {
  std::size_t headEnd = 0;  // where in the output its head ends
  std::string owned;
  std::shared_ptr<const std::string> shared;

  std::string_view bytes() const noexcept { return shared ? std::string_view(*shared) : std::string_view(owned); }
};

// The storage one request needs while it is being served; a connection holds one only while busy, so an
// idle connection costs little, and a busy one reuses warm buffers.
struct Exchange {
  InputBuffer input;
  Request request;
  RequestFraming framing;
  HeadScanner scanner;
  ChunkedDecoder bodyDecoder{0, 0};
  std::string bodyError;  // why reading the request body failed
  // What is composed and not yet written: the heads of the answers held back, then the head at hand; the
  // bodies from memory go between them, taken over from the answers rather than copied.
  std::string output;
  std::vector<HeldBody> heldBodies;
  std::size_t heldBodyBytes = 0;
};

// Aligned to a cache line: the workers are made together, and one thread's writes to its own worker must
// not move a line that another thread's worker shares.
class alignas(64) Worker {
 public:
  // A worker with its event loop; the error text when the loop can't be had.
  static std::expected<std::unique_ptr<Worker>, std::string> create(const Router& router, const Limits& limits,
                                                                    ServerBudgets& budgets);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `work` on this worker's thread. Thread-safe.
  void post(EventLoop::Work work) { loop_->post(std::move(work)); }
  // Hands an accepted socket (counted in the connection budget) to this worker, which serves it or, once
  // stopped, closes it. Thread-safe; on a failure the socket is closed and its count given back.
  void handOver(int fd) noexcept;

  const Router& router() const noexcept { return router_; }
  const Limits& limits() const noexcept { return limits_; }
  ServerBudgets& budgets() noexcept { return budgets_; }

  // Starts serving an accepted connection; call on this worker's thread.
  void startConnection(int fd);
  // Delivers the readiness events of `fd` to `connection` from now on; false when that fails.
  bool watch(int fd, Connection* connection);
  // Runs the loop on the calling thread until the worker has stopped.
  void run();
  // Begins the orderly stop: idle connections close now, busy ones after their answer, and whatever is left
  // after the grace time is cut off. Call on this worker's thread (post it).
  void beginStop();
  bool stopping() const noexcept { return stopping_; }

  // After run() has returned: runs the loop on the calling thread until the connections that were left
  // waiting for work on other threads have ended, or until `until`.
  void drain(SteadyTime until);

  std::unique_ptr<Exchange> takeExchange();
  // Keeps `exchange` for reuse with its buffers cut back to small sizes, or frees it.
  void giveBack(std::unique_ptr<Exchange> exchange) noexcept;

  // Kept-alive connections waiting for their next request, longest waiting first: a connection joins at
  // the end when it starts to wait and leaves when a request begins or it ends.
  void markIdle(Connection* connection) noexcept;
  void markBusy(Connection* connection) noexcept;
  // Closes the connection that has waited longest for its next request, if there is one; call on this
  // worker's thread.
  void closeLongestIdle();
  // How many connections wait for their next request (read from any thread, so it may be a moment old).
  std::size_t idleCount() const noexcept { return idleCount_.load(std::memory_order_relaxed); }

  // The Date value for now, formatted once per second.
  std::string_view date();

  void attach(Connection* connection) noexcept;
  void detach(Connection* connection) noexcept;

 private:
  Worker(const Router& router, const Limits& limits, ServerBudgets& budgets, std::unique_ptr<EventLoop> loop);
  // One turn of the loop: waits no longer than `until`, delivers the readiness events and runs the posted
  // work, all in one base::LoopTurn.
  void turn(SteadyTime until);
  // The sweep and the end of the grace time, when they are due.
  void runDeadlines();
  void sweep();
  void cutOffAll();
  void finish() noexcept;

  const Router& router_;
  const Limits& limits_;
  ServerBudgets& budgets_;
  // The connections' sockets are watched edge-triggered: a read that comes up short marks a socket drained,
  // so no read is wasted on an empty socket and no interest is re-armed per request.
  std::unique_ptr<EventLoop> loop_;
  std::shared_ptr<base::detail::LoopResumer> resumer_;
  std::chrono::milliseconds sweepInterval_;
  SteadyTime nextSweep_ = SteadyTime::max();
  SteadyTime graceEnds_ = SteadyTime::max();  // while stopping
  Connection* connections_ = nullptr;  // intrusive list of live connections
  Connection* idleFirst_ = nullptr;    // intrusive list of idle ones, longest idle first
  Connection* idleLast_ = nullptr;
  std::atomic<std::size_t> idleCount_{0};
  std::size_t connectionCount_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::vector<std::unique_ptr<Exchange>> spare_;
  std::time_t dateSecond_ = -1;
  std::string dateText_;
};

}  // namespace web
