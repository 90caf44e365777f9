#include "web/server/worker.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "base/logger.hpp"
#include "base/loop_turn.hpp"
#include "web/http/http_date.hpp"
#include "web/server/client_errors.hpp"
#include "web/server/listener.hpp"

namespace web {

namespace {

// glibc's free memory goes back to the system. Under a sanitizer, whose allocator replaces glibc's, the call
// would walk an arena that was never set up.
void giveFreeMemoryBack() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

// Connections one worker takes from the listener per turn of its loop: a burst of new clients is spread
// over the workers that are waiting, rather than taken whole by the first one woken.
constexpr int kAcceptsPerTurn = 4;

class PostingResumer final : public base::detail::LoopResumer {
 public:
  explicit PostingResumer(EventLoop& loop) : loop_(&loop) {}
  bool resume(std::coroutine_handle<> handle) override {
    std::lock_guard lock(mutex_);
    if (loop_ == nullptr) return false;
    loop_->post([handle] { handle.resume(); });
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  EventLoop* loop_;
};

// An accepted socket on its way to a worker, already counted as handed over until it starts: closed, and
// its count given back, unless a connection took it (work never run, at the end of a worker, closes it too).
class HandedSocket {
 public:
  HandedSocket(int fd, Budget& connections, std::atomic<std::size_t>& handedOver) noexcept
      : fd_(fd), connections_(&connections), handedOver_(&handedOver) {}
  HandedSocket(HandedSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connections_(other.connections_), handedOver_(other.handedOver_) {}
  HandedSocket& operator=(HandedSocket&&) = delete;
  ~HandedSocket() {
    if (fd_ < 0) return;
    handedOver_->fetch_sub(1, std::memory_order_relaxed);
    ::close(fd_);
    connections_->giveBack(1);
  }
  int release() noexcept {
    handedOver_->fetch_sub(1, std::memory_order_relaxed);
    return std::exchange(fd_, -1);
  }

 private:
  int fd_;
  Budget* connections_;
  std::atomic<std::size_t>* handedOver_;
};

// Each sweep looks at every connection, so it runs often enough for the shortest limit to be kept
// roughly, and no more often than that.
std::chrono::milliseconds sweepIntervalFor(const Limits& limits) {
  auto shortest = std::min({limits.headerTimeout, limits.bodyInactivityTimeout, limits.idleTimeout,
                            limits.writeInactivityTimeout, limits.lingerTimeout, limits.tlsHandshakeTimeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::int64_t steadyMilliseconds(SteadyTime time) noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

std::expected<std::unique_ptr<Worker>, std::string> Worker::create(WorkerShared& shared) {
  auto loop = EventLoop::open();
  if (!loop) return std::unexpected("http: event loop: " + loop.error());
  return std::unique_ptr<Worker>(new Worker(shared, std::move(*loop)));
}

Worker::Worker(WorkerShared& shared, std::unique_ptr<EventLoop> loop)
    : shared_(shared),
      loop_(std::move(loop)),
      resumer_(std::make_shared<PostingResumer>(*loop_)),
      sweepInterval_(sweepIntervalFor(shared.limits)) {
  for (const SharedListener& listener : shared.listeners) {
    auto accepting = std::make_unique<Accepting>();
    accepting->worker = this;
    accepting->listener = &listener;
    accepting_.push_back(std::move(accepting));
  }
  signalWatcher_.worker = this;
  spare_.reserve(kMaxSpareExchanges);  // so that giving an exchange back never allocates
  spareReadBuffers_.reserve(kMaxSpareReadBuffers);
  spareWriteBuffers_.reserve(kMaxSpareWriteBuffers);
}

Worker::~Worker() { static_cast<PostingResumer&>(*resumer_).end(); }

bool Worker::watch(int fd, Watcher* watcher) { return loop_->watch(fd, watcher).has_value(); }

void Worker::startConnection(const SharedListener& listener, int fd) noexcept {
  // Accepted before the listener closed, so its client is owed an answer while the grace time lasts.
  if (finished_) {
    ::close(fd);
    shared_.budgets.connections.giveBack(1);
    return;
  }
  listener.starter->start(*this, fd);
}

bool Worker::handOver(const SharedListener& listener, int fd) noexcept {
  // Counted before the stop is looked at, as beginStop marks the stop before it looks at the count: either
  // this worker will see the connection and wait for it, or the connection stays with the worker handing it.
  handedOver_.fetch_add(1);
  if (closing_.load()) {
    handedOver_.fetch_sub(1);
    // This worker may have seen the count and waited for the connection: it looks again.
    try {
      post([this] { finishIfDone(); });
    } catch (...) {
      // It ends at the end of its grace time instead.
    }
    return false;
  }
  HandedSocket socket(fd, shared_.budgets.connections, handedOver_);
  try {
    post([this, &listener, socket = std::move(socket)]() mutable {
      startConnection(listener, socket.release());
    });
  } catch (...) {
    // No memory for the work, or the queue's lock failed: the socket closes with the work not posted.
  }
  return true;
}

void Worker::acceptWaiting(Accepting& accepting) noexcept {
  const SharedListener& listener = *accepting.listener;
  for (int taken = 0; taken < kAcceptsPerTurn && accepting.watching;) {
    if (!listener.starter->admits(*this)) {
      // Taken up again when the starter admits more (endHandshake); meanwhile other workers may take them.
      unwatchListener(accepting);
      accepting.waitsForAdmission = true;
      return;
    }
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ++taken;
      accepting.retryDelay = std::chrono::milliseconds(0);
      // Connections are counted against the descriptors from their accept on; at the cap the connection
      // that has made no progress for longest makes room, so neither idle nor trickling clients can lock
      // new ones out.
      shared_.budgets.connections.add(1);
      if (shared_.budgets.connections.over()) {
        try {
          shared_.shedStalest();
        } catch (...) {
          // No memory to ask for room: the new connection is served all the same.
        }
      }
      // The connection goes to the worker with the fewest: the kernel wakes whichever worker waits, so a
      // burst of clients would otherwise pile up on the first one woken.
      Worker* target = this;
      try {
        target = &shared_.leastLoaded(*this);
      } catch (...) {
        // No memory to look: this worker serves it.
      }
      if (target == this || !target->handOver(listener, fd)) startConnection(listener, fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    try {
      onAcceptError(accepting, errno);
    } catch (...) {
      pauseAccepting(accepting, shared_.limits.acceptRetryMax);  // no memory even for the message: try later
    }
    return;
  }
}

void Worker::onAcceptError(Accepting& accepting, int error) {
  std::string message = "accept tcp " + accepting.listener->text + ": accept4: " + systemErrorText(error);
  if (!isTemporaryAcceptError(error)) {
    releaseListener();
    shared_.listenerFailed(std::move(message));
    return;
  }
  const Limits& limits = shared_.limits;
  std::chrono::milliseconds& retryDelay = accepting.retryDelay;
  if (isDescriptorShortage(error)) {
    // Stalled connections make room, and accepting goes on soon after at the same pace: backing off would
    // leave new clients waiting in the backlog while descriptors are free again.
    for (int i = 0; i < kEvictionsOnShortage; ++i) shared_.shedStalest();
    retryDelay = limits.acceptRetryInitial;
    std::int64_t now = steadyMilliseconds(std::chrono::steady_clock::now());
    std::int64_t last = shared_.lastShortageLogMs.load(std::memory_order_relaxed);
    if (now - last >= 1000 && shared_.lastShortageLogMs.compare_exchange_strong(last, now))
      base::log("http: Accept error: " + message + "; retrying in " + formatDelay(retryDelay));
  } else {
    retryDelay =
        retryDelay.count() == 0 ? limits.acceptRetryInitial : std::min(retryDelay * 2, limits.acceptRetryMax);
    base::log("http: Accept error: " + message + "; retrying in " + formatDelay(retryDelay));
  }
  pauseAccepting(accepting, retryDelay);
}

void Worker::resumeAccepting(Accepting& accepting) noexcept {
  accepting.resumes = SteadyTime::max();
  accepting.waitsForAdmission = false;
  if (accepting.watching || listenerReleased_ || stopping_) return;
  // Exclusive: a new client wakes one waiting worker, not every one of them.
  auto watched = loop_->watchReadable(accepting.listener->fd, static_cast<Watcher*>(&accepting), true);
  if (!watched) {
    try {
      std::string message = "accept tcp " + accepting.listener->text + ": " + watched.error();
      releaseListener();
      shared_.listenerFailed(std::move(message));
    } catch (...) {
    }
    return;
  }
  accepting.watching = true;
}

void Worker::unwatchListener(Accepting& accepting) noexcept {
  if (accepting.watching) loop_->unwatch(accepting.listener->fd);
  accepting.watching = false;
}

void Worker::pauseAccepting(Accepting& accepting, std::chrono::milliseconds pause) noexcept {
  unwatchListener(accepting);
  if (!listenerReleased_) accepting.resumes = std::chrono::steady_clock::now() + pause;
}

void Worker::releaseListener() noexcept {
  for (auto& accepting : accepting_) {
    unwatchListener(*accepting);
    accepting->resumes = SteadyTime::max();
    accepting->waitsForAdmission = false;
  }
  if (std::exchange(listenerReleased_, true)) return;
  shared_.listenerReleased();
}

SteadyTime Worker::acceptResumes() const noexcept {
  SteadyTime earliest = SteadyTime::max();
  for (const auto& accepting : accepting_) earliest = std::min(earliest, accepting->resumes);
  return earliest;
}

void Worker::endHandshake() noexcept {
  handshakes_.remove();
  for (auto& accepting : accepting_)
    if (accepting->waitsForAdmission && accepting->listener->starter->admits(*this))
      resumeAccepting(*accepting);
}

void Worker::onStopSignal() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(stopSignalFd_, &count, sizeof count);
  shared_.stopSignalled();
}

void Worker::turn(SteadyTime until) {
  // The requests these events run share what was opened for them until the turn is done (a burst for one
  // file opens it once).
  base::LoopTurn loopTurn;
  auto events = loop_->wait(until);
  if (!events) {
    // Nothing more can be waited for: what is left is cut off, and the worker ends.
    base::log("http: event loop: " + events.error());
    releaseListener();
    cutOffAll();
    finish();
  } else {
    // A connection ends only from its own events or its own posted work, so the rest of the batch stays
    // valid.
    for (const epoll_event& event : *events) static_cast<Watcher*>(event.data.ptr)->onReadiness(event.events);
  }
  loop_->runPosted();
}

void Worker::runDeadlines() {
  if (finished_) return;
  SteadyTime now = std::chrono::steady_clock::now();
  for (auto& accepting : accepting_)
    if (now >= accepting->resumes) resumeAccepting(*accepting);
  if (now >= nextSweep_) {
    sweep();
    nextSweep_ = now + sweepInterval_;
  }
  if (now >= graceEnds_) {
    cutOffAll();
    finish();
  }
}

void Worker::run() {
  EventLoop::Running running(*loop_);
  base::detail::setCurrentLoop(resumer_);
  nextSweep_ = std::chrono::steady_clock::now() + sweepInterval_;
  if (stopSignalFd_ >= 0 && !loop_->watchReadable(stopSignalFd_, &signalWatcher_, false))
    base::log("http: event loop: the stop signals can't be watched");
  for (auto& accepting : accepting_) resumeAccepting(*accepting);
  while (!finished_) {
    turn(std::min({nextSweep_, graceEnds_, acceptResumes()}));
    runDeadlines();
  }
  releaseListener();
  if (stopSignalFd_ >= 0) loop_->unwatch(stopSignalFd_);
  // The connections cut off last are resumed from posted work, which ends them: their next wait fails at
  // once without posting more, so this ends.
  while (loop_->hasPosted()) loop_->runPosted();
  base::detail::setCurrentLoop(nullptr);
}

void Worker::drain(SteadyTime until) {
  if (connections_.size() == 0) return;
  EventLoop::Running running(*loop_);
  base::detail::setCurrentLoop(resumer_);
  while (connections_.size() > 0 && std::chrono::steady_clock::now() < until) turn(until);
  base::detail::setCurrentLoop(nullptr);
}

void Worker::sweep() {
  connections_.expireDue(std::chrono::steady_clock::now());
  releaseUnusedSpares();
  trimAfterClosing();
  trimWhenQuiet();
  // A burst of refused heads is counted in the log within a minute, even when no refusal follows it.
  clientErrors().reportIfDue();
}

void Worker::trimAfterClosing() {
  std::size_t open = connections_.size();
  connectionPeak_ = std::max(connectionPeak_, open);
  if (connectionPeak_ - open < kClosedConnectionsBeforeTrim || open > connectionPeak_ / 2) return;
  connectionPeak_ = open;
  giveFreeMemoryBack();
}

void Worker::trimWhenQuiet() noexcept {
  const std::uint64_t mark = progressMarks_;
  const bool quiet = mark == markAtSweep_;
  markAtSweep_ = mark;
  if (!quiet || mark == markAtTrim_) return;
  markAtTrim_ = mark;
  giveFreeMemoryBack();
}

void Worker::cutOffAll() { connections_.expireAll(); }

void Worker::beginStop() {
  if (stopping_) return;
  stopping_ = true;
  closing_.store(true);
  releaseListener();
  clientErrors().reportIfDue();
  connections_.expireBetweenRequests();
  // A connection another worker accepted before the stop and handed over is owed its first answer too.
  if (connections_.size() == 0 && handedOver_.load() == 0) {
    finish();
    return;
  }
  graceEnds_ = std::chrono::steady_clock::now() + shared_.limits.stopGrace;
}

// Called when the last connection goes, from its destructor, so nothing may escape.
void Worker::finish() noexcept { finished_ = true; }

void Worker::detach(ListedConnection* connection) noexcept {
  connections_.detach(connection);
  finishIfDone();
}

void Worker::finishIfDone() noexcept {
  if (stopping_ && connections_.size() == 0 && handedOver_.load() == 0) finish();
}

std::unique_ptr<Exchange> Worker::takeExchange() {
  if (spare_.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> exchange = std::move(spare_.back());
  spare_.pop_back();
  return exchange;
}

void Worker::giveBack(std::unique_ptr<Exchange> exchange) noexcept {
  if (spare_.size() >= kMaxSpareExchanges) return;
  exchange->shrinkForReuse();
  spare_.push_back(std::move(exchange));
}

std::unique_ptr<char[]> Worker::takeReadBuffer() noexcept {
  sparesTaken_ = true;
  if (spareReadBuffers_.empty()) return std::unique_ptr<char[]>(new (std::nothrow) char[kBodyReadSize]);
  std::unique_ptr<char[]> buffer = std::move(spareReadBuffers_.back());
  spareReadBuffers_.pop_back();
  return buffer;
}

void Worker::giveBackReadBuffer(std::unique_ptr<char[]> buffer) noexcept {
  if (buffer && spareReadBuffers_.size() < kMaxSpareReadBuffers)
    spareReadBuffers_.push_back(std::move(buffer));
}

std::string Worker::takeWriteBuffer() noexcept {
  sparesTaken_ = true;
  if (spareWriteBuffers_.empty()) return std::string();
  std::string buffer = std::move(spareWriteBuffers_.back());
  spareWriteBuffers_.pop_back();
  return buffer;
}

void Worker::giveBackWriteBuffer(std::string buffer) noexcept {
  if (buffer.capacity() == 0 || spareWriteBuffers_.size() >= kMaxSpareWriteBuffers) return;
  buffer.clear();
  spareWriteBuffers_.push_back(std::move(buffer));
}

void Worker::releaseUnusedSpares() noexcept {
  if (!std::exchange(sparesTaken_, false)) {
    spareReadBuffers_.clear();
    spareWriteBuffers_.clear();
  }
}

std::string_view Worker::date() {
  std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    dateText_ = formatHttpDate(now);
    dateSecond_ = now;
  }
  return dateText_;
}

}  // namespace web
