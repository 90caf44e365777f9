#pragma once
// Waiting in a handler for work that another thread finishes and reports through a callback (a call to
// another service), without holding a connection thread: the handler goes on on the loop it was running on.

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/loop_resumer.hpp"
#include "base/task.hpp"

namespace base {

template <class T>
using Report = std::function<void(T)>;

namespace detail {

template <class T>
struct CallbackAwaiter {
  explicit CallbackAwaiter(std::function<void(Report<T>)> s) : start(std::move(s)) {}

  std::function<void(Report<T>)> start;
  std::optional<T> result;
  std::atomic<bool> claimed{false};  // the second of the callback and await_suspend goes on

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    start([this, awaiting, loop = currentLoop()](T value) {
      result.emplace(std::move(value));
      // Nothing of this awaiter may be touched once the coroutine can run again.
      if (!claimed.exchange(true)) return;
      if (loop) {
        loop->resume(awaiting);
      } else {
        awaiting.resume();
      }
    });
    return !claimed.exchange(true);  // the callback came already: go on at once
  }
  T await_resume() { return std::move(*result); }
};

}  // namespace detail

// Calls `start` with a callback and waits until the callback has been called (once, from any thread, or from
// within `start`) with the result. The awaiting coroutine resumes on the server thread it was running on (or
// on the callback's thread when it was on none); when that loop has ended it stays suspended for good.
// Keep both `start` and the task in named variables: g++ 12 destroys temporaries of a co_await twice.
template <class T>
Task<T> awaitCallback(std::function<void(Report<T>)> start) {
  // A named awaiter: g++ 12 destroys a temporary awaiter of a co_await twice.
  detail::CallbackAwaiter<T> awaiter(std::move(start));
  co_return co_await awaiter;
}

}  // namespace base
