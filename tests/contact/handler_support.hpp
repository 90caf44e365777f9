#pragma once
// Running a waiting handler without a server, a request body held in memory, and captured log lines.

#include <cstddef>
#include <expected>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/http/task.hpp"

namespace contacttest {

// Starts `task` on the calling thread and waits for its result, on whichever thread it finishes.
web::Response runToEnd(web::Task<web::Response> task);

// A body in memory, or a read that fails; counts how often it was asked for.
class MemoryBody : public web::BodyReader {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  static MemoryBody failing(std::string error);

  web::Task<std::expected<std::string, std::string>> readAll(std::size_t limit) override;
  int reads() const { return reads_; }

 private:
  std::string body_;
  std::string error_;
  int reads_ = 0;
};

// Collects every log line written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // How many lines hold `text`.
  int count(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace contacttest
