// The coroutine frames each thread keeps: an ended frame is given out again for a frame of its size class,
// with room for the largest size of that class, up to the number kept per size.
#include "base/frame_pool.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/task.hpp"

namespace {

using base::detail::allocateFrame;
using base::detail::freeFrame;
using base::detail::kFrameSizeStep;
using base::detail::kPooledFrameBytes;
using base::detail::kPooledFramesPerSize;

bool framesArePooled() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

TEST(FramePool, AnEndedFrameServesTheNextOfItsSizeClassWithRoomForAllOfIt) {
  if (!framesArePooled()) GTEST_SKIP() << "AddressSanitizer builds keep no frames";
  struct Case {
    std::size_t first, second;
  } cases[] = {{1, kFrameSizeStep},
               {kFrameSizeStep + 1, 2 * kFrameSizeStep},
               {kPooledFrameBytes - 1, kPooledFrameBytes},
               {3 * kFrameSizeStep, 2 * kFrameSizeStep + 1}};
  for (const Case& c : cases) {
    void* frame = allocateFrame(c.first);
    freeFrame(frame, c.first);
    void* again = allocateFrame(c.second);
    EXPECT_EQ(again, frame) << c.first << " then " << c.second;
    EXPECT_GE(::malloc_usable_size(again), c.second) << c.first << " then " << c.second;
    freeFrame(again, c.second);
  }
}

TEST(FramePool, FramesOfOtherSizeClassesAndLargeFramesAreNotShared) {
  if (!framesArePooled()) GTEST_SKIP() << "AddressSanitizer builds keep no frames";
  void* small = allocateFrame(kFrameSizeStep);
  freeFrame(small, kFrameSizeStep);
  void* larger = allocateFrame(kFrameSizeStep + 1);
  EXPECT_NE(larger, small);
  void* big = allocateFrame(kPooledFrameBytes + 1);
  EXPECT_NE(big, small);
  EXPECT_GE(::malloc_usable_size(big), kPooledFrameBytes + 1);
  freeFrame(big, kPooledFrameBytes + 1);
  freeFrame(larger, kFrameSizeStep + 1);
  EXPECT_EQ(allocateFrame(kFrameSizeStep), small);  // still kept for its own class
  freeFrame(small, kFrameSizeStep);
}

TEST(FramePool, AsManyAsAreKeptPerSizeComeBack) {
  if (!framesArePooled()) GTEST_SKIP() << "AddressSanitizer builds keep no frames";
  constexpr std::size_t kSize = 5 * kFrameSizeStep;
  std::vector<void*> frames;
  for (std::size_t i = 0; i < kPooledFramesPerSize; ++i) frames.push_back(allocateFrame(kSize));
  for (void* frame : frames) freeFrame(frame, kSize);
  std::vector<void*> again;
  for (std::size_t i = 0; i < kPooledFramesPerSize; ++i) again.push_back(allocateFrame(kSize));
  std::sort(frames.begin(), frames.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, frames);
  for (void* frame : again) freeFrame(frame, kSize);
}

base::Task<int> leaf(int n) { co_return n; }

base::Task<int> sum(int depth) {
  if (depth == 0) co_return 1;
  base::Task<int> left = sum(depth - 1);
  base::Task<int> right = leaf(depth);
  int a = co_await left;
  int b = co_await right;
  co_return a + b;
}

// Tasks whose frames come and go in nested order, as a request's phases do, still give their results.
TEST(FramePool, NestedTasksReusingFramesGiveTheirResults) {
  for (int round = 0; round < 3; ++round) {
    base::Task<int> top = sum(20);
    top.handle().resume();
    ASSERT_TRUE(top.handle().done());
    EXPECT_EQ(top.result(), 1 + 20 * 21 / 2);
  }
}

}  // namespace
