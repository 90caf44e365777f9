#pragma once
// A worker's live connections as it sees them, whatever protocol they speak: an intrusive list to sweep for
// deadlines and cut off at a stop, and the kept-alive ones waiting for their next request, longest waiting
// first, to close when descriptors run short. Touched only from the worker's thread, but for idleCount().
// Internal to web/.

#include <atomic>
#include <chrono>
#include <cstddef>

#include "web/server/watcher.hpp"

namespace web {

using SteadyTime = std::chrono::steady_clock::time_point;

class ListedConnection : public Watcher {
 public:
  // The moment the current wait runs out (max while there is no limit).
  virtual SteadyTime deadline() const noexcept = 0;
  // Whether it waits for a next request after answering one (the first request doesn't count: its client
  // may have sent it already).
  virtual bool betweenRequests() const noexcept = 0;
  // Cuts it off: its pending wait fails (resumed from posted work, not from inside the caller).
  virtual void expire() = 0;

 private:
  friend class ConnectionList;
  ListedConnection* prev_ = nullptr;
  ListedConnection* next_ = nullptr;
  ListedConnection* idlePrev_ = nullptr;
  ListedConnection* idleNext_ = nullptr;
  bool listedIdle_ = false;

 protected:
  ~ListedConnection() = default;
};

class ConnectionList {
 public:
  void attach(ListedConnection* connection) noexcept;
  void detach(ListedConnection* connection) noexcept;
  std::size_t size() const noexcept { return count_; }

  // A connection joins the idle ones at the end when it starts to wait for its next request and leaves
  // when a request begins or it ends.
  void markIdle(ListedConnection* connection) noexcept;
  void markBusy(ListedConnection* connection) noexcept;
  // Cuts off the connection that has waited longest for its next request, if there is one.
  void expireLongestIdle();
  // How many wait for their next request (read from any thread, so it may be a moment old).
  std::size_t idleCount() const noexcept { return idleCount_.load(std::memory_order_relaxed); }

  // Cuts off those whose deadline is `now` or earlier; all of them; those between requests.
  void expireDue(SteadyTime now);
  void expireAll();
  void expireBetweenRequests();

 private:
  ListedConnection* first_ = nullptr;
  ListedConnection* idleFirst_ = nullptr;
  ListedConnection* idleLast_ = nullptr;
  std::atomic<std::size_t> idleCount_{0};
  std::size_t count_ = 0;
};

}  // namespace web
