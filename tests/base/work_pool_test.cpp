#include "base/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// With every thread busy and the queue full, more work is refused at once rather than queued; what was
// queued still runs, also when the pool goes away first.
TEST(WorkPool, RefusesWorkPastItsQueueAndFinishesWhatItQueued) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  {
    base::WorkPool pool(2, 3, "test");
    auto blocking = [&] {
      ++started;
      released.wait_for(10s);
      ++done;
    };
    ASSERT_TRUE(pool.trySubmit(blocking));
    ASSERT_TRUE(pool.trySubmit(blocking));
    for (int i = 0; i < 1000 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), 2);  // both threads are held now
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.trySubmit([&] { ++done; })) << i;
    EXPECT_FALSE(pool.trySubmit([&] { ++done; }));
    release.set_value();
  }
  EXPECT_EQ(done.load(), 5);
}

}  // namespace
