/*
 * Manages the memory of a request being served: an input block filled at its end and consumed from
 * its front, and the cut back to modest buffers before reuse. Bytes come in through prepare(), a
 * read into the room it gave, then commit(). As prepare() may move the data or replace the block,
 * views taken before it must not be used after.
 */
#include "web/server/exchange.hpp"

#include <algorithm>
#include <cstring>

#include "web/server/limits.hpp"

namespace web {

namespace {

void shrink(std::string& text, std::size_t keep) noexcept {
  if (text.capacity() > keep) {
    // clear() would keep the capacity; swapping with an empty string frees it.
    std::string().swap(text);
  } else {
    text.clear();
  }
}

}  // namespace

void InputBuffer::consume(std::size_t n) noexcept {
  begin_ += n;
  if (begin_ >= end_) begin_ = end_ = 0;
}

std::pair<char*, std::size_t> InputBuffer::prepare(std::size_t want, std::size_t limit) {
  if (capacity_ - end_ >= want) return {data_.get() + end_, capacity_ - end_};
  std::size_t used = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, used);
    begin_ = 0;
    end_ = used;
    if (capacity_ - end_ >= want) return {data_.get() + end_, capacity_ - end_};
  }
  // With 6000 bytes used, want 4096 and limit 8192, this gives 8192, so 2192 stay free; data
  // already at the limit still gets one byte more.
  std::size_t needed = std::min(used + want, std::max(limit, used + 1));
  if (needed > capacity_) {
    std::size_t grown =
        std::max({needed, std::min(capacity_ * 2, std::max(limit, needed)), std::size_t{4096}});
    auto block = std::make_unique<char[]>(grown);
    if (used > 0) std::memcpy(block.get(), data_.get(), used);
    data_ = std::move(block);
    capacity_ = grown;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::clear(std::size_t keep) noexcept {
  begin_ = end_ = 0;
  if (capacity_ > keep) {
    data_.reset();
    capacity_ = 0;
  }
}

void Exchange::shrinkForReuse() noexcept {
  input.clear(kKeptInputBytes);
  request.headers.release(kKeptHeaderFields);
  request.body = nullptr;
  for (std::string* text : {&request.method, &request.target, &request.path, &request.rawPath,
                            &request.rawQuery, &request.remoteAddr})
    shrink(*text, kKeptRequestText);
  shrink(output, kKeptOutputBytes);
  // Clearing destroys the bodies but keeps the vector's slots, so only an overgrown vector is
  // replaced.
  if (heldBodies.capacity() > kKeptHeldBodies) {
    std::vector<HeldBody>().swap(heldBodies);
  } else {
    heldBodies.clear();
  }
  heldBodyBytes = 0;
}

}  // namespace web
