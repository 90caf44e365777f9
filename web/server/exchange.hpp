#pragma once
// The storage one HTTP/1.x request needs while it is being served. A connection holds one only while busy,
// so an idle connection costs little, and a busy one reuses a worker's warm buffers. Internal to web/.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/request.hpp"
#include "web/http/request_parser.hpp"

namespace web {

// Bytes received and not yet used: [begin, end) of a heap block that grows on demand.
class InputBuffer {
 public:
  std::string_view view() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  std::size_t capacity() const noexcept { return capacity_; }
  void consume(std::size_t n) noexcept;
  // Free room after the data, at least min(want, limit - size()) bytes (moving or growing the block; the
  // block never grows past `limit` bytes unless the data already needs it).
  std::pair<char*, std::size_t> prepare(std::size_t want, std::size_t limit);
  void commit(std::size_t n) noexcept { end_ += n; }
  // Drops the data and a block grown past `keep` bytes.
  void clear(std::size_t keep) noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The body from memory of an answer held back, to go out after its head in the exchange's output.
struct HeldBody {
  std::size_t headEnd = 0;  // where in the output its head ends
  std::string owned;
  std::shared_ptr<const std::string> shared;

  std::string_view bytes() const noexcept {
    return shared ? std::string_view(*shared) : std::string_view(owned);
  }
};

struct Exchange {
  InputBuffer input;
  Request request;
  RequestFraming framing;
  HeadScanner scanner;
  ChunkedDecoder bodyDecoder{0, 0};
  std::string bodyError;  // why reading the request body failed
  // What is composed and not yet written: the heads of the answers held back, then the head at hand; the
  // bodies from memory go between them, taken over from the answers rather than copied.
  std::string output;
  std::vector<HeldBody> heldBodies;
  std::size_t heldBodyBytes = 0;
  // For the request observer: when the request's head began to be read, and the route that answered it.
  std::chrono::steady_clock::time_point started{};
  std::string_view route;

  // Cuts the buffers back to the sizes a worker keeps for reuse, and forgets the request.
  void shrinkForReuse() noexcept;
};

}  // namespace web
