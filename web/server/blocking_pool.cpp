/*
 * Worker threads take jobs in order from one queue guarded by a mutex and run them outside the
 * lock. run() suspends its coroutine in an Offload, which posts the job together with the step
 * that resumes the coroutine afterwards.
 */
#include "web/server/blocking_pool.hpp"

#include <exception>
#include <memory>

#include "web/server/loop_resumer.hpp"

namespace web {

namespace {

struct Offload {
  BlockingPool& pool;
  std::function<void()> job;
  std::exception_ptr error;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    // The capture evaluates currentLoop() here, on the awaiting thread, before the job reaches a
    // pool thread.
    pool.post([this, awaiting, loop = detail::currentLoop()] {
      try {
        job();
      } catch (...) {
        // Kept for await_resume() to rethrow in the coroutine; escaping from work() it would end
        // the process.
        error = std::current_exception();
      }
      // Nothing of this awaiter may be touched once the coroutine can run again.
      if (loop) {
        loop->resume(awaiting);
      } else {
        awaiting.resume();
      }
    });
  }
  void await_resume() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace

BlockingPool::BlockingPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

Task<void> BlockingPool::run(std::function<void()> job) {
  // A named awaiter: g++ 12 destroys a temporary awaiter of a co_await twice, which frees the job twice.
  Offload offload{*this, std::move(job), nullptr};
  co_await offload;
}

void BlockingPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping ends a thread only once the queue is empty, so jobs already queued still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace web
