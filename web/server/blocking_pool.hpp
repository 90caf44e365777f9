#pragma once
// A few threads for work that blocks (a call to another service), so that a waiting handler can hand it
// off without holding a connection thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "web/http/task.hpp"

namespace web {

class BlockingPool {
 public:
  // Starts `threads` threads (at least one).
  explicit BlockingPool(std::size_t threads);
  // Finishes the jobs already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on one of the pool's threads; the awaiting coroutine resumes on the server thread it was
  // running on (or on the pool's thread when it was on none). An exception from `job` comes out of the
  // co_await. A job runs to its end even when the awaiting connection has gone meanwhile. Thread-safe.
  Task<void> run(std::function<void()> job);

  // Queues `job` without waiting for it. Thread-safe.
  void post(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace web
