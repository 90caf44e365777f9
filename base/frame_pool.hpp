#pragma once
// The coroutine frames of a request's phases, of a few sizes, are made and ended for every request. Each
// thread keeps a few ended ones of each size to give out again, which spares a trip through malloc and free
// per frame. Internal to the Task type.

#include <cstddef>

namespace base::detail {

inline constexpr std::size_t kFrameSizeStep = 64;       // frames are kept by their size rounded up to this
inline constexpr std::size_t kPooledFrameBytes = 1024;  // larger frames are rare and go to the heap at once
// Per thread and size: the phases of a request and a handler's few. Bounds what a thread holds to 16 sizes
// of 8 frames, 68 KiB at the very most; a few KiB in practice.
inline constexpr std::size_t kPooledFramesPerSize = 8;

// A frame of `size` bytes, a kept one when this thread has one of its size.
void* allocateFrame(std::size_t size);
// Ends a frame made by allocateFrame(size), on any thread: kept for reuse while this thread has room.
void freeFrame(void* frame, std::size_t size) noexcept;

}  // namespace base::detail
