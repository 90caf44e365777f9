#include "base/work_pool.hpp"

#include <pthread.h>

#include <utility>

namespace base {

WorkPool::WorkPool(std::size_t threads, std::size_t maxQueued, std::string name)
    : threadCount_(threads == 0 ? 1 : threads), maxQueued_(maxQueued), name_(std::move(name)) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool WorkPool::trySubmit(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    if (threads_.empty()) {
      try {
        for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { run(); });
      } catch (...) {
        // No thread to be had: the threads started so far serve, or the work is refused.
        if (threads_.empty()) return false;
      }
    }
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  return true;
}

void WorkPool::run() noexcept {
  // Linux keeps at most 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued is done
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what it held goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace base
