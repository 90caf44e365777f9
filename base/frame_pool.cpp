#include "base/frame_pool.hpp"

#include <cstdint>
#include <new>

namespace base::detail {

// Under AddressSanitizer every frame goes to the heap, so that a frame used after its end still shows.
#if defined(__SANITIZE_ADDRESS__)

void* allocateFrame(std::size_t size) { return ::operator new(size); }

void freeFrame(void* frame, std::size_t) noexcept { ::operator delete(frame); }

#else

namespace {

constexpr std::size_t kSizes = kPooledFrameBytes / kFrameSizeStep;

std::size_t sizeIndex(std::size_t size) noexcept { return (size + kFrameSizeStep - 1) / kFrameSizeStep - 1; }

// Set when the calling thread's pool has ended (its thread is ending): frames go straight back to the heap.
thread_local bool poolEnded = false;

struct Pool {
  void* frames[kSizes][kPooledFramesPerSize] = {};
  std::uint8_t count[kSizes] = {};

  ~Pool() {
    poolEnded = true;
    for (std::size_t i = 0; i < kSizes; ++i)
      for (std::size_t k = 0; k < count[i]; ++k) ::operator delete(frames[i][k]);
  }
};

Pool* threadPool() noexcept {
  if (poolEnded) return nullptr;
  thread_local Pool pool;
  return &pool;
}

}  // namespace

void* allocateFrame(std::size_t size) {
  if (size == 0 || size > kPooledFrameBytes) return ::operator new(size);
  std::size_t index = sizeIndex(size);
  if (Pool* pool = threadPool(); pool != nullptr && pool->count[index] > 0)
    return pool->frames[index][--pool->count[index]];
  // Rounded up, so that any frame of its size class can take its place later.
  return ::operator new((index + 1) * kFrameSizeStep);
}

void freeFrame(void* frame, std::size_t size) noexcept {
  if (size != 0 && size <= kPooledFrameBytes) {
    std::size_t index = sizeIndex(size);
    if (Pool* pool = threadPool(); pool != nullptr && pool->count[index] < kPooledFramesPerSize) {
      pool->frames[index][pool->count[index]++] = frame;
      return;
    }
  }
  ::operator delete(frame);
}

#endif

}  // namespace base::detail
