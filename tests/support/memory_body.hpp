#pragma once
// A request body held in memory, handed over whole as the connection's reader would, or a read that fails.

#include <cstddef>
#include <expected>
#include <string>

#include "base/task.hpp"
#include "web/http/request.hpp"

namespace testsupport {

class MemoryBody : public web::BodyReader {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  // A body whose read fails with `error`.
  static MemoryBody failing(std::string error);

  // The whole body once (an empty one afterwards), or "http: request body too large" past `limit`.
  base::Task<std::expected<std::string, std::string>> readAll(std::size_t limit) override;

  // How often the body was asked for, and the limit of the last call.
  int reads() const { return reads_; }
  std::size_t lastLimit() const { return lastLimit_; }

 private:
  std::string body_;
  std::string error_;
  int reads_ = 0;
  std::size_t lastLimit_ = 0;
};

}  // namespace testsupport
