/*
 * Serves a request body from memory, counting each read before deciding its outcome.
 */
#include "support/memory_body.hpp"

#include <utility>

namespace testsupport {

MemoryBody MemoryBody::failing(std::string error) {
  MemoryBody body("");
  body.error_ = std::move(error);
  return body;
}

base::Task<std::expected<std::string, std::string>> MemoryBody::readAll(std::size_t limit) {
  ++reads_;
  lastLimit_ = limit;
  if (!error_.empty()) co_return std::unexpected(error_);
  if (body_.size() > limit) co_return std::unexpected(std::string("http: request body too large"));
  // exchange leaves an empty string behind; a moved-from one has unspecified contents.
  co_return std::exchange(body_, std::string());
}

}  // namespace testsupport
