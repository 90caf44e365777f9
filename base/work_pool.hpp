#pragma once
// A few threads for work too long to do on an event loop (compressing a file), fed by a bounded queue: when
// the queue is full, work is refused at once, so a caller can do without rather than wait long.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

class WorkPool {
 public:
  // `threads` threads (started at the first piece of work, named `name` for tools like top) and at most
  // `maxQueued` pieces waiting for one of them.
  WorkPool(std::size_t threads, std::size_t maxQueued, std::string name);
  // Finishes the work queued already, then ends the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `work` to run on one of the threads; false (and `work` dropped) when the queue is full. `work`
  // must not throw.
  bool trySubmit(std::function<void()> work);

 private:
  void run() noexcept;

  const std::size_t threadCount_;
  const std::size_t maxQueued_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // started lazily, under the lock
};

}  // namespace base
