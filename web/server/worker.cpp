#include "web/server/worker.hpp"

#include <algorithm>
#include <cstring>

#include <sys/epoll.h>
#include <unistd.h>
#include <mutex>
#include <utility>

#include "base/logger.hpp"
#include "web/server/connection.hpp"
#include "web/http/http_date.hpp"
#include "base/loop_turn.hpp"

namespace web {

namespace {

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

// An accepted socket on its way to a worker: closed, and its count given back, unless a connection took it.
class HandedSocket {
 public:
  HandedSocket(int fd, Budget& connections) noexcept : fd_(fd), connections_(&connections) {}
  HandedSocket(HandedSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connections_(other.connections_) {}
  HandedSocket& operator=(HandedSocket&&) = delete;
  ~HandedSocket() {
    if (fd_ < 0) return;
    ::close(fd_);
    connections_->giveBack(1);
  }
  int fd() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
  Budget* connections_;
};

// Each sweep looks at every connection, so it runs often enough for the shortest limit to be kept
// roughly, and no more often than that.
std::chrono::milliseconds sweepIntervalFor(const Limits& limits) {
  auto shortest = std::min({limits.headerTimeout, limits.bodyInactivityTimeout, limits.idleTimeout,
                            limits.writeInactivityTimeout, limits.lingerTimeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

void shrink(std::string& text, std::size_t keep) noexcept {
  if (text.capacity() > keep) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

}  // namespace

void InputBuffer::consume(std::size_t n) noexcept {
  begin_ += n;
  if (begin_ >= end_) begin_ = end_ = 0;
}

std::pair<char*, std::size_t> InputBuffer::prepare(std::size_t want, std::size_t limit) {
  if (capacity_ - end_ >= want) return {data_.get() + end_, capacity_ - end_};
  std::size_t used = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, used);
    begin_ = 0;
    end_ = used;
    if (capacity_ - end_ >= want) return {data_.get() + end_, capacity_ - end_};
  }
  std::size_t needed = std::min(used + want, std::max(limit, used + 1));
  if (needed > capacity_) {
    std::size_t grown =
        std::max({needed, std::min(capacity_ * 2, std::max(limit, needed)), std::size_t{4096}});
    auto block = std::make_unique<char[]>(grown);
    if (used > 0) std::memcpy(block.get(), data_.get(), used);
    data_ = std::move(block);
    capacity_ = grown;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::clear(std::size_t keep) noexcept {
  begin_ = end_ = 0;
  if (capacity_ > keep) {
    data_.reset();
    capacity_ = 0;
  }
}

std::expected<std::unique_ptr<Worker>, std::string> Worker::create(const Router& router, const Limits& limits,
                                                                   ServerBudgets& budgets) {
  auto loop = EventLoop::open();
  if (!loop) return std::unexpected("http: event loop: " + loop.error());
  return std::unique_ptr<Worker>(new Worker(router, limits, budgets, std::move(*loop)));
}

Worker::Worker(const Router& router, const Limits& limits, ServerBudgets& budgets, std::unique_ptr<EventLoop> loop)
    : router_(router),
      limits_(limits),
      budgets_(budgets),
      loop_(std::move(loop)),
      resumer_(std::make_shared<PostingResumer>(*loop_)),
      sweepInterval_(sweepIntervalFor(limits)) {
  spare_.reserve(kMaxSpareExchanges);  // so that giving an exchange back never allocates
}

Worker::~Worker() { static_cast<PostingResumer&>(*resumer_).end(); }

void Worker::handOver(int fd) noexcept {
  HandedSocket socket(fd, budgets_.connections);
  try {
    post([this, socket = std::move(socket)]() mutable { startConnection(socket.release()); });
  } catch (...) {
    // No memory for the work, or the queue's lock failed: the socket closes with the work not posted.
  }
}

void Worker::startConnection(int fd) {
  HandedSocket socket(fd, budgets_.connections);
  // Accepted before the listener closed, so its client is owed an answer while the grace time lasts.
  if (finished_) return;
  auto connection = std::make_unique<Connection>(*this, socket.fd());  // takes the socket once made
  socket.release();
  Connection::start(std::move(connection));
}

bool Worker::watch(int fd, Connection* connection) { return loop_->watch(fd, connection).has_value(); }

void Worker::turn(SteadyTime until) {
  // The requests these events run share what was opened for them until the turn is done (a burst for one
  // file opens it once).
  base::LoopTurn loopTurn;
  auto events = loop_->wait(until);
  if (!events) {
    // Nothing more can be waited for: what is left is cut off, and the worker ends.
    base::log("http: event loop: " + events.error());
    cutOffAll();
    finish();
  } else {
    // A connection ends only from its own events or its own posted work, so the rest of the batch stays
    // valid.
    for (const epoll_event& event : *events)
      static_cast<Connection*>(event.data.ptr)->onReadiness(event.events);
  }
  loop_->runPosted();
}

void Worker::runDeadlines() {
  if (finished_) return;
  SteadyTime now = std::chrono::steady_clock::now();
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
  while (!finished_) {
    turn(std::min(nextSweep_, graceEnds_));
    runDeadlines();
  }
  // The connections cut off last are resumed from posted work, which ends them: their next wait fails at
  // once without posting more, so this ends.
  while (loop_->hasPosted()) loop_->runPosted();
  base::detail::setCurrentLoop(nullptr);
}

void Worker::drain(SteadyTime until) {
  if (connectionCount_ == 0) return;
  EventLoop::Running running(*loop_);
  base::detail::setCurrentLoop(resumer_);
  while (connectionCount_ > 0 && std::chrono::steady_clock::now() < until) turn(until);
  base::detail::setCurrentLoop(nullptr);
}

void Worker::sweep() {
  SteadyTime now = std::chrono::steady_clock::now();
  for (Connection* c = connections_; c != nullptr; c = c->next)
    if (c->deadline() <= now) c->expire();
}

void Worker::cutOffAll() {
  for (Connection* c = connections_; c != nullptr; c = c->next) c->expire();
}

void Worker::beginStop() {
  if (stopping_) return;
  stopping_ = true;
  for (Connection* c = connections_; c != nullptr; c = c->next)
    if (c->betweenRequests()) c->expire();
  if (connectionCount_ == 0) {
    finish();
    return;
  }
  graceEnds_ = std::chrono::steady_clock::now() + limits_.stopGrace;
}

// Called when the last connection goes, from its destructor, so nothing may escape.
void Worker::finish() noexcept { finished_ = true; }

std::unique_ptr<Exchange> Worker::takeExchange() {
  if (spare_.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> exchange = std::move(spare_.back());
  spare_.pop_back();
  return exchange;
}

void Worker::giveBack(std::unique_ptr<Exchange> exchange) noexcept {
  if (spare_.size() >= kMaxSpareExchanges) return;
  exchange->input.clear(kKeptInputBytes);
  Request& request = exchange->request;
  request.headers.release(kKeptHeaderFields);
  request.body = nullptr;
  for (std::string* text : {&request.method, &request.target, &request.path, &request.rawPath,
                            &request.rawQuery, &request.remoteAddr})
    shrink(*text, kKeptRequestText);
  shrink(exchange->output, kKeptOutputBytes);
  if (exchange->heldBodies.capacity() > kKeptHeldBodies) {
    std::vector<HeldBody>().swap(exchange->heldBodies);
  } else {
    exchange->heldBodies.clear();
  }
  exchange->heldBodyBytes = 0;
  spare_.push_back(std::move(exchange));
}

void Worker::markIdle(Connection* connection) noexcept {
  if (connection->listedIdle) return;
  connection->listedIdle = true;
  connection->idlePrev = idleLast_;
  connection->idleNext = nullptr;
  if (idleLast_ != nullptr) {
    idleLast_->idleNext = connection;
  } else {
    idleFirst_ = connection;
  }
  idleLast_ = connection;
  idleCount_.fetch_add(1, std::memory_order_relaxed);
}

void Worker::markBusy(Connection* connection) noexcept {
  if (!connection->listedIdle) return;
  connection->listedIdle = false;
  if (connection->idlePrev != nullptr) {
    connection->idlePrev->idleNext = connection->idleNext;
  } else {
    idleFirst_ = connection->idleNext;
  }
  if (connection->idleNext != nullptr) {
    connection->idleNext->idlePrev = connection->idlePrev;
  } else {
    idleLast_ = connection->idlePrev;
  }
  connection->idlePrev = connection->idleNext = nullptr;
  idleCount_.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::closeLongestIdle() {
  if (idleFirst_ == nullptr) return;
  Connection* oldest = idleFirst_;
  markBusy(oldest);  // once: a second eviction picks the next one
  oldest->expire();
}

std::string_view Worker::date() {
  std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    dateText_ = formatHttpDate(now);
    dateSecond_ = now;
  }
  return dateText_;
}

void Worker::attach(Connection* connection) noexcept {
  connection->prev = nullptr;
  connection->next = connections_;
  if (connections_ != nullptr) connections_->prev = connection;
  connections_ = connection;
  ++connectionCount_;
}

void Worker::detach(Connection* connection) noexcept {
  if (connection->prev != nullptr) {
    connection->prev->next = connection->next;
  } else {
    connections_ = connection->next;
  }
  if (connection->next != nullptr) connection->next->prev = connection->prev;
  --connectionCount_;
  if (stopping_ && connectionCount_ == 0) finish();
}

}  // namespace web
