#pragma once
// A small lazy coroutine type for request handlers that have to wait (for a request body, or for work
// handed to another thread) without holding a connection thread. Feature code sees only this header;
// the server bridges it onto its own event loop.

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "base/frame_pool.hpp"

namespace base {

template <class T>
class Task;

namespace detail {

struct TaskPromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;
  // Set by the second of the awaiter's await_suspend (once the task has run as far as it can) and the
  // task's end; that one goes on with the awaiter. A task that ends before its first wait so returns into
  // its awaiter instead of resuming it a frame deeper: a long run of answers that need no wait (pipelined
  // requests) keeps the stack flat without relying on the optimiser's tail calls.
  std::atomic<bool> handedOver{false};

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
      TaskPromiseBase& promise = done.promise();
      if (promise.handedOver.exchange(true, std::memory_order_acq_rel)) return promise.continuation;
      return std::noop_coroutine();  // the awaiter's await_suspend is still running and goes on itself
    }
    void await_resume() noexcept {}
  };

  // Frames come from the thread's few kept ones where it can (see frame_pool.hpp).
  static void* operator new(std::size_t size) { return allocateFrame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// Starts when awaited; resumes its awaiter when it finishes. Move-only; owns its coroutine frame.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool await_ready() const noexcept { return false; }
  // Runs the task until it ends or first waits; suspends the awaiter only in the second case.
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    promise_type& promise = handle_.promise();
    promise.continuation = awaiter;
    handle_.resume();
    return !promise.handedOver.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return handle_.promise().take(); }

  // For the server's bridge: the frame, to set a continuation and resume it, and the result once done.
  Handle handle() const noexcept { return handle_; }
  T result() { return handle_.promise().take(); }

 private:
  friend struct detail::TaskPromise<T>;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<TaskPromise<T>>::from_promise(*this)};
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<TaskPromise<void>>::from_promise(*this)};
}
}  // namespace detail

}  // namespace base
