#pragma once
// One server thread: its event loop, accepting on the server's listeners, and what the connections on it
// share (spare request storage, the Date text, the time-limit sweep, the orderly stop). Everything here is
// touched only from that thread, except where a comment says otherwise. Internal to web/.

#include <atomic>
#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/loop_resumer.hpp"
#include "web/server/budget.hpp"
#include "web/server/connection_list.hpp"
#include "web/server/event_loop.hpp"
#include "web/server/exchange.hpp"
#include "web/server/limits.hpp"
#include "web/server/peer_limits.hpp"
#include "web/server/single_writer_count.hpp"
#include "web/server/watcher.hpp"

namespace web {

class RequestObserver;
class Router;
class Worker;

// How the connections accepted on one listener are served (plain HTTP/1.x, or TLS under it).
class SessionStarter {
 public:
  virtual ~SessionStarter() = default;
  // Serves an accepted socket (counted in the connection budget) on `worker`'s thread: the protocol's
  // session takes it over. Must not throw.
  virtual void start(Worker& worker, int fd) noexcept = 0;
  // Whether `worker` may take one more connection from this listener now; while not, the connections
  // wait in the kernel's backlog (or go to another worker).
  virtual bool admits(const Worker&) const noexcept { return true; }
};

// A listening socket as the workers see it.
struct SharedListener {
  int fd = -1;
  std::string text;                   // its address, for messages
  SessionStarter* starter = nullptr;  // outlives the workers
};

// What the workers of one server share, set up before they run and outliving them.
struct WorkerShared {
  WorkerShared(const Router& r, const Limits& l, ServerBudgets& b) noexcept
      : router(r), limits(l), budgets(b) {}

  const Router& router;
  const Limits& limits;
  ServerBudgets& budgets;
  PeerLimits* peers = nullptr;          // none: no client address is limited
  RequestObserver* observer = nullptr;  // told of each answered request; none: nobody is
  // Every worker accepts on each of them; none for a worker that serves only what it is handed.
  std::vector<SharedListener> listeners;
  // Asks the worker with the most connections to shed its stalest one. Thread-safe.
  std::function<void()> shedStalest;
  // The worker that has the fewest connections, counting those handed to it and not started yet; `self`
  // when it is among them. Thread-safe.
  std::function<Worker&(Worker& self)> leastLoaded;
  // The listener can't be used any more: the server keeps `message` and stops. Thread-safe.
  std::function<void(std::string message)> listenerFailed;
  // A worker has stopped watching the listener (so the last one to stop may close it). Thread-safe.
  std::function<void()> listenerReleased;
  // A stop signal came. Thread-safe.
  std::function<void()> stopSignalled;
  // When a shortage of descriptors was last logged, so that all workers together log it once a second.
  std::atomic<std::int64_t> lastShortageLogMs{0};
};

// Aligned to a cache line: the workers are made together, and one thread's writes to its own worker must
// not move a line that another thread's worker shares.
class alignas(64) Worker {
 public:
  // A worker with its event loop; the error text when the loop can't be had.
  static std::expected<std::unique_ptr<Worker>, std::string> create(WorkerShared& shared);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `work` on this worker's thread. Thread-safe.
  void post(EventLoop::Work work) { loop_->post(std::move(work)); }

  const Router& router() const noexcept { return shared_.router; }
  const Limits& limits() const noexcept { return shared_.limits; }
  ServerBudgets& budgets() noexcept { return shared_.budgets; }
  PeerLimits* peerLimits() noexcept { return shared_.peers; }
  RequestObserver* observer() const noexcept { return shared_.observer; }

  // Delivers the readiness events of `fd` (edge-triggered) to `watcher` from now on; false when that fails.
  bool watch(int fd, Watcher* watcher);
  // Stops delivering the readiness events of `fd` (a connection handed to another session).
  void unwatch(int fd) noexcept { loop_->unwatch(fd); }
  // This worker also watches `fd` (readable when a stop signal came); call before run().
  void watchStopSignals(int fd) noexcept { stopSignalFd_ = fd; }
  // Runs the loop on the calling thread until the worker has stopped, accepting on the listeners until then.
  void run();
  // Begins the orderly stop: no more accepting, idle connections close now, busy ones after their answer,
  // and whatever is left after the grace time is cut off. Call on this worker's thread (post it).
  void beginStop();
  bool stopping() const noexcept { return stopping_; }

  // After run() has returned: runs the loop on the calling thread until the connections that were left
  // waiting for work on other threads have ended, or until `until`.
  void drain(SteadyTime until);

  std::unique_ptr<Exchange> takeExchange();
  // Keeps `exchange` for reuse with its buffers cut back to small sizes, or frees it.
  void giveBack(std::unique_ptr<Exchange> exchange) noexcept;

  // A read buffer of kBodyReadSize bytes (its contents undefined), a kept one when there is one; null when
  // there is no memory for it.
  std::unique_ptr<char[]> takeReadBuffer() noexcept;
  // Keeps `buffer` (from takeReadBuffer) for the next read, or frees it.
  void giveBackReadBuffer(std::unique_ptr<char[]> buffer) noexcept;
  // Room for a batch of output: a kept string (empty, its capacity kept) when there is one, else an empty
  // one.
  std::string takeWriteBuffer() noexcept;
  // Keeps `buffer`'s room for the next batch, or frees it.
  void giveBackWriteBuffer(std::string buffer) noexcept;

  // The live connections: a connection attaches when made and detaches when it ends.
  void attach(ListedConnection* connection) noexcept { connections_.attach(connection); }
  void detach(ListedConnection* connection) noexcept;
  // Cuts off the connection that has made no progress for longest (see ConnectionList); call on this
  // worker's thread.
  void shedStalest() { connections_.shedStalest(); }
  // How many connections are live (read from any thread, so it may be a moment old).
  std::size_t connectionCount() const noexcept { return connections_.size(); }
  // The live ones and those handed over and not started yet: what spreading new ones goes by.
  std::size_t load() const noexcept {
    return connections_.size() + handedOver_.load(std::memory_order_relaxed);
  }
  // Serves an accepted socket (counted in the connection budget) on this worker; thread-safe. False, the
  // socket still the caller's, when this worker is stopping; on any other failure the socket is closed and
  // its count given back.
  bool handOver(const SharedListener& listener, int fd) noexcept;
  // A mark larger than every one given before: the order in which connections made progress (many make
  // progress in one turn of the loop, so its time would not tell them apart).
  std::uint64_t nextProgressMark() noexcept { return ++progressMarks_; }

  // The Date value for now, formatted once per second.
  std::string_view date();

  // TLS handshakes in progress on this worker: a listener whose starter admits no more pauses until one
  // ends (endHandshake), when accepting on it resumes.
  std::size_t handshakes() const noexcept { return handshakes_.read(); }
  void beginHandshake() noexcept { handshakes_.add(); }
  void endHandshake() noexcept;

  // The connections whose session waits for a request (a TLS one shakes hands while it waits for its
  // first), and those serving one: each connection counts in one of them. Changed on this worker's thread,
  // read from any (metrics).
  SingleWriterCount& waitingConnections() noexcept { return waiting_; }
  SingleWriterCount& activeConnections() noexcept { return active_; }
  const SingleWriterCount& waitingConnections() const noexcept { return waiting_; }
  const SingleWriterCount& activeConnections() const noexcept { return active_; }

 private:
  // One listener as this worker accepts on it, and its readiness.
  struct Accepting final : Watcher {
    Worker* worker = nullptr;
    const SharedListener* listener = nullptr;
    bool watching = false;
    bool waitsForAdmission = false;  // paused until its starter admits connections again
    std::chrono::milliseconds retryDelay{0};
    SteadyTime resumes = SteadyTime::max();  // while paused after an accept error
    void onReadiness(std::uint32_t) noexcept override { worker->acceptWaiting(*this); }
  };
  // The readiness of the stop signal.
  struct SignalWatcher final : Watcher {
    Worker* worker;
    void onReadiness(std::uint32_t) noexcept override { worker->onStopSignal(); }
  };

  Worker(WorkerShared& shared, std::unique_ptr<EventLoop> loop);
  // One turn of the loop: waits no longer than `until`, delivers the readiness events and runs the posted
  // work, all in one LoopTurn.
  void turn(SteadyTime until);
  // The sweep, the end of the grace time and the end of a pause in accepting, when they are due.
  void runDeadlines();
  void sweep();
  // Gives the free memory of closed connections back to the system after many of them went.
  void trimAfterClosing();
  // Frees the spare buffers when none was taken since the last sweep.
  void releaseUnusedSpares() noexcept;
  // Gives the free memory back to the system once the worker has been quiet for a sweep interval after
  // work (no connection made progress).
  void trimWhenQuiet() noexcept;
  void cutOffAll();
  void finish() noexcept;
  // Ends a stopping worker that has nothing left to serve.
  void finishIfDone() noexcept;

  // Takes the connections waiting on a listener (a few per turn, so that the workers share a burst).
  void acceptWaiting(Accepting& accepting) noexcept;
  void onAcceptError(Accepting& accepting, int error);
  // Watches a listener again, or stops watching it for `pause` (accepting resumes in runDeadlines).
  void resumeAccepting(Accepting& accepting) noexcept;
  void pauseAccepting(Accepting& accepting, std::chrono::milliseconds pause) noexcept;
  void unwatchListener(Accepting& accepting) noexcept;
  // Stops accepting on every listener, for good.
  void releaseListener() noexcept;
  SteadyTime acceptResumes() const noexcept;
  void startConnection(const SharedListener& listener, int fd) noexcept;
  void onStopSignal() noexcept;

  WorkerShared& shared_;
  // The connections' sockets are watched edge-triggered: a read that comes up short marks a socket drained,
  // so no read is wasted on an empty socket and no interest is re-armed per request.
  std::unique_ptr<EventLoop> loop_;
  std::shared_ptr<base::detail::LoopResumer> resumer_;
  std::vector<std::unique_ptr<Accepting>> accepting_;  // one per listener, each at a fixed address
  SignalWatcher signalWatcher_;
  int stopSignalFd_ = -1;
  bool listenerReleased_ = false;
  SingleWriterCount handshakes_;
  SingleWriterCount waiting_;
  SingleWriterCount active_;
  std::chrono::milliseconds sweepInterval_;
  SteadyTime nextSweep_ = SteadyTime::max();
  // The most connections this worker held since its free memory last went back to the system.
  std::size_t connectionPeak_ = 0;
  SteadyTime graceEnds_ = SteadyTime::max();  // while stopping
  ConnectionList connections_;
  std::uint64_t progressMarks_ = 0;
  std::atomic<std::size_t> handedOver_{0};  // posted to this worker and not started yet
  std::atomic<bool> closing_{false};        // stopping_, for other workers handing connections over
  bool stopping_ = false;
  bool finished_ = false;
  std::vector<std::unique_ptr<Exchange>> spare_;
  std::vector<std::unique_ptr<char[]>> spareReadBuffers_;
  std::vector<std::string> spareWriteBuffers_;
  bool sparesTaken_ = false;  // since the last sweep
  // The progress mark at the last sweep, and at the last time this worker gave its free memory back.
  std::uint64_t markAtSweep_ = 0;
  std::uint64_t markAtTrim_ = 0;
  std::time_t dateSecond_ = -1;
  std::string dateText_;
};

}  // namespace web
