/*
 * Lets a test call a coroutine handler like a plain function, feed it a body from memory and read
 * back what was logged. A detached coroutine awaits the handler's task and passes the response
 * through a promise to the blocked caller.
 */
#include "handler_support.hpp"

#include <coroutine>
#include <exception>
#include <memory>

#include "base/logger.hpp"

namespace contacttest {
namespace {

// A coroutine that starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // An exception leaving the task ends the process here; otherwise the caller would wait on a
    // promise nobody fulfils.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// The promise is shared so that it lives until this coroutine is done with it, whichever thread ends first.
Detached drive(web::Task<web::Response> task, std::shared_ptr<std::promise<web::Response>> result) {
  result->set_value(co_await std::move(task));
}

}  // namespace

web::Response runToEnd(web::Task<web::Response> task) {
  auto result = std::make_shared<std::promise<web::Response>>();
  std::future<web::Response> done = result->get_future();
  drive(std::move(task), result);
  return done.get();
}

MemoryBody MemoryBody::failing(std::string error) {
  MemoryBody body("");
  body.error_ = std::move(error);
  return body;
}

web::Task<std::expected<std::string, std::string>> MemoryBody::readAll(std::size_t limit) {
  // Counted before the checks, so failed and oversized reads count too.
  ++reads_;
  if (!error_.empty()) co_return std::unexpected(error_);
  if (body_.size() > limit) co_return std::unexpected("request body too large");
  // Moves the body out: a second read gets an empty string.
  co_return std::exchange(body_, std::string());
}

LogCapture::LogCapture() {
  base::setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

// The sink holds `this`, so it must be replaced before the members go.
LogCapture::~LogCapture() { base::setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const std::string& line : lines_)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace contacttest
