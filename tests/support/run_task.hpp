#pragma once
// Running a handler's coroutine without a server: started on the calling thread, finished on whichever
// thread resumes it last; and a handler of any form answering one request.

#include <coroutine>
#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <variant>

#include "base/task.hpp"
#include "web/http/handler.hpp"

namespace testsupport {

namespace detail {

// A coroutine that starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// The promise is shared so that it lives until this coroutine is done with it, whichever thread ends first.
template <class T>
Detached drive(base::Task<T> task, std::shared_ptr<std::promise<T>> result) {
  result->set_value(co_await std::move(task));
}

}  // namespace detail

// Starts `task` now; its result comes through the future, from the thread that finishes it.
template <class T>
std::future<T> start(base::Task<T> task) {
  auto result = std::make_shared<std::promise<T>>();
  std::future<T> done = result->get_future();
  detail::drive(std::move(task), result);
  return done;
}

// Starts `task` and waits for its result.
template <class T>
T runToEnd(base::Task<T> task) {
  return start(std::move(task)).get();
}

// The answer `handler` gives `request`, whichever form it has, waited for.
inline web::Response answerOf(const web::Handler& handler, web::Request& request) {
  if (const auto* immediate = handler.immediate()) return (*immediate)(request);
  if (const auto* either = handler.atOnceOrLater()) {
    web::Handler::Outcome outcome = (*either)(request);
    if (auto* response = std::get_if<web::Response>(&outcome)) return std::move(*response);
    return runToEnd(std::get<base::Task<web::Response>>(std::move(outcome)));
  }
  return runToEnd((*handler.waiting())(request));
}

}  // namespace testsupport
