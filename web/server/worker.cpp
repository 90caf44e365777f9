#include "web/server/worker.hpp"

#include <algorithm>
#include <cstring>

#include <sys/epoll.h>
#include <unistd.h>
#include <mutex>

#include <boost/asio/post.hpp>

#include "web/server/connection.hpp"
#include "web/http/http_date.hpp"
#include "web/http/loop_turn.hpp"

namespace web {

namespace {


class ContextResumer final : public detail::LoopResumer {
 public:
  explicit ContextResumer(boost::asio::io_context& context) : context_(&context) {}
  bool resume(std::coroutine_handle<> handle) override {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return false;
    boost::asio::post(*context_, [handle] { handle.resume(); });
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* context_;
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

Worker::Worker(const Router& router, const Limits& limits, ServerBudgets& budgets)
    : router_(router),
      limits_(limits),
      budgets_(budgets),
      // A worker's sockets are used on its own thread only (the acceptor's thread merely registers them,
      // which stays locked), so the per-socket locks can go; posting from other threads stays safe.
      context_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO),
      work_(boost::asio::make_work_guard(context_)),
      sweepTimer_(context_),
      graceTimer_(context_),
      readiness_(context_),
      resumer_(std::make_shared<ContextResumer>(context_)),
      sweepInterval_(sweepIntervalFor(limits)) {
  spare_.reserve(kMaxSpareExchanges);  // so that giving an exchange back never allocates
}

Worker::~Worker() { static_cast<ContextResumer&>(*resumer_).end(); }

void Worker::startConnection(int fd) {
  if (stopping_) {
    ::close(fd);
    budgets_.connections.giveBack(1);
    return;
  }
  Connection::start(std::make_unique<Connection>(*this, fd));
}

bool Worker::watch(int fd, Connection* connection) {
  if (!readiness_.is_open()) {
    int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return false;
    boost::system::error_code ec;
    readiness_.assign(set, ec);
    if (ec) {
      ::close(set);
      return false;
    }
    watchReadiness();
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  return ::epoll_ctl(readiness_.native_handle(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void Worker::watchReadiness() {
  if (finished_) return;
  readiness_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& ec) {
                          if (ec || finished_) return;
                          dispatchReadiness();
                          watchReadiness();
                        });
}

void Worker::dispatchReadiness() {
  epoll_event events[kReadinessBatch];
  // The requests these events run share what was opened for them until the batch is done (a burst for one
  // file opens it once).
  LoopTurn turn;
  for (;;) {
    int n = ::epoll_wait(readiness_.native_handle(), events, kReadinessBatch, 0);
    // A connection ends only from its own events or its own posted work, so the rest of the batch stays
    // valid.
    for (int i = 0; i < n; ++i) static_cast<Connection*>(events[i].data.ptr)->onReadiness(events[i].events);
    if (n < kReadinessBatch) return;
  }
}

void Worker::run() {
  detail::setCurrentLoop(resumer_);
  scheduleSweep();
  context_.run();
  detail::setCurrentLoop(nullptr);
}

void Worker::drain(SteadyTime until) {
  if (connectionCount_ == 0) return;
  detail::setCurrentLoop(resumer_);
  auto guard = boost::asio::make_work_guard(context_);
  context_.restart();
  finished_ = false;
  if (readiness_.is_open()) watchReadiness();
  while (connectionCount_ > 0 && std::chrono::steady_clock::now() < until)
    context_.run_for(std::chrono::milliseconds(5));
  finished_ = true;
  boost::system::error_code ec;
  readiness_.cancel(ec);
  detail::setCurrentLoop(nullptr);
}

void Worker::scheduleSweep() {
  sweepTimer_.expires_after(sweepInterval_);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || finished_) return;
    sweep();
    scheduleSweep();
  });
}

void Worker::sweep() {
  SteadyTime now = std::chrono::steady_clock::now();
  for (Connection* c = connections_; c != nullptr; c = c->next)
    if (c->deadline() <= now) c->expire();
}

void Worker::beginStop() {
  if (stopping_) return;
  stopping_ = true;
  for (Connection* c = connections_; c != nullptr; c = c->next)
    if (c->idle()) c->expire();
  if (connectionCount_ == 0) {
    finish();
    return;
  }
  graceTimer_.expires_after(limits_.stopGrace);
  graceTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    for (Connection* c = connections_; c != nullptr; c = c->next) c->expire();
    finish();
  });
}

// Called when the last connection goes, from its destructor, so nothing may escape.
void Worker::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  try {
    sweepTimer_.cancel();  // throws only on a failure of the timer queue, which has none to report
    graceTimer_.cancel();
  } catch (const boost::system::system_error&) {
  }
  boost::system::error_code ec;
  readiness_.cancel(ec);
  work_.reset();
}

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
