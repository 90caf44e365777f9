#pragma once
// A worker's live connections as it sees them, whatever protocol they speak: an intrusive list to sweep for
// deadlines, to cut off at a stop, and to shed from when descriptors run short (the one that has made no
// progress for longest goes first, whatever it waits for). Touched only from the worker's thread, but for
// size(). Internal to web/.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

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
  // Whether it may be shed to make room: not while work it waits for runs elsewhere (a handler's call).
  virtual bool sheddable() const noexcept = 0;
  // When it last moved bytes (or was made), as a mark of its worker's that grows with each progress.
  std::uint64_t lastProgress() const noexcept { return lastProgress_; }

 protected:
  explicit ListedConnection(std::uint64_t mark) noexcept : lastProgress_(mark) {}
  ~ListedConnection() = default;
  void noteProgress(std::uint64_t mark) noexcept { lastProgress_ = mark; }

 private:
  friend class ConnectionList;
  ListedConnection* prev_ = nullptr;
  ListedConnection* next_ = nullptr;
  std::uint64_t lastProgress_;
  bool shed_ = false;  // picked to make room already
};

class ConnectionList {
 public:
  void attach(ListedConnection* connection) noexcept;
  void detach(ListedConnection* connection) noexcept;
  // How many are live (read from any thread, so it may be a moment old).
  std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }

  // Cuts off the sheddable connection that has made no progress for longest, if there is one: a slow head,
  // a trickling body, a slow reader or an idle keep-alive alike. Each is picked once.
  void shedStalest();

  // Cuts off those whose deadline is `now` or earlier; all of them; those between requests.
  void expireDue(SteadyTime now);
  void expireAll();
  void expireBetweenRequests();

 private:
  ListedConnection* first_ = nullptr;
  std::atomic<std::size_t> count_{0};
};

}  // namespace web
