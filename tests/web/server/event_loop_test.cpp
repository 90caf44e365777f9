// A worker's event loop: work posted from other threads wakes it however long it meant to sleep, none is lost
// or run twice, its own posts don't let it sleep, a deadline with nothing happening ends the wait, and a
// watched socket's readiness comes with its tag.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "web/server/event_loop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<web::EventLoop> openLoop() {
  auto loop = web::EventLoop::open();
  if (!loop) ADD_FAILURE() << loop.error();
  return loop ? std::move(*loop) : nullptr;
}

// Turns the loop until `done` or `limit`; each wait may sleep without end, so only a wake-up ends it.
template <class Done>
bool turnUntil(web::EventLoop& loop, Done done, std::chrono::milliseconds limit = 10s) {
  Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    auto events = loop.wait(end);
    if (!events) {
      ADD_FAILURE() << events.error();
      return false;
    }
    EXPECT_TRUE(events->empty()) << "the wake-up showed as a readiness event";
    loop.runPosted();
  }
  return true;
}

TEST(EventLoop, WorkFromAnotherThreadWakesALoopSleepingUntilAFarDeadline) {
  auto loop = openLoop();
  ASSERT_TRUE(loop);
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(100ms);  // long enough for the loop to be asleep in its wait
    loop->post([&] { ran = true; });
  });
  Clock::time_point start = Clock::now();
  auto events = loop->wait(start + 20s);
  EXPECT_LT(Clock::now() - start, 10s);
  poster.join();
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  loop->runPosted();
  EXPECT_TRUE(ran.load());
}

TEST(EventLoop, EveryPieceFromManyThreadsRunsOnceAndEachThreadsInOrder) {
  auto loop = openLoop();
  ASSERT_TRUE(loop);
  constexpr int kThreads = 4;
  constexpr int kPieces = 5000;
  std::vector<int> next(kThreads, 0);  // touched only on the loop's thread
  std::atomic<int> ran{0};
  std::atomic<bool> outOfOrder{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPieces; ++i) {
        loop->post([&, t, i] {
          if (next[t] != i) outOfOrder = true;
          next[t] = i + 1;
          ++ran;
        });
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // lets the loop fall asleep now and then
      }
    });
  bool finished = turnUntil(*loop, [&] { return ran.load() == kThreads * kPieces; });
  for (std::thread& poster : posters) poster.join();
  EXPECT_TRUE(finished) << ran.load() << " of " << kThreads * kPieces << " ran";
  EXPECT_FALSE(outOfOrder.load());
  loop->runPosted();
  EXPECT_EQ(ran.load(), kThreads * kPieces);
}

TEST(EventLoop, ADeadlineEndsTheWaitWhenNothingHappens) {
  auto loop = openLoop();
  ASSERT_TRUE(loop);
  Clock::time_point start = Clock::now();
  auto events = loop->wait(start + 50ms);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_GE(Clock::now() - start, 50ms);  // rounded up, never woken just before the deadline
}

TEST(EventLoop, WorkPostedOnItsOwnThreadRunsNextTurnWithoutSleeping) {
  auto loop = openLoop();
  ASSERT_TRUE(loop);
  web::EventLoop::Running running(*loop);
  std::vector<int> order;
  loop->post([&] {
    order.push_back(1);
    loop->post([&] { order.push_back(2); });  // waits for the next turn
  });
  EXPECT_TRUE(loop->hasPosted());
  loop->runPosted();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(loop->hasPosted());
  Clock::time_point start = Clock::now();
  auto events = loop->wait(start + 10s);
  ASSERT_TRUE(events);
  EXPECT_LT(Clock::now() - start, 5s);
  loop->runPosted();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(loop->hasPosted());
}

TEST(EventLoop, AFailingPieceIsLoggedAndTheRestStillRuns) {
  testsupport::LogCapture log;
  auto loop = openLoop();
  ASSERT_TRUE(loop);
  bool after = false;
  loop->post([] { throw std::runtime_error("broken piece"); });
  loop->post([&] { after = true; });
  ASSERT_TRUE(turnUntil(*loop, [&] { return after; }));
  EXPECT_EQ(log.count("http: event loop work failed: broken piece"), 1);
}

TEST(EventLoop, ASocketsReadinessComesWithItsTagOncePerEdge) {
  auto loop = openLoop();
  ASSERT_TRUE(loop);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  int tag = 0;
  ASSERT_TRUE(loop->watch(pair[0], &tag));
  auto writable = loop->wait(Clock::now() + 5s);  // a fresh socket can be written to
  ASSERT_TRUE(writable);
  ASSERT_EQ(writable->size(), 1u);
  EXPECT_EQ((*writable)[0].data.ptr, &tag);
  EXPECT_TRUE((*writable)[0].events & EPOLLOUT);

  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  auto readable = loop->wait(Clock::now() + 5s);
  ASSERT_TRUE(readable);
  ASSERT_EQ(readable->size(), 1u);
  EXPECT_EQ((*readable)[0].data.ptr, &tag);
  EXPECT_TRUE((*readable)[0].events & EPOLLIN);
  // Unread, the byte raises no second event: nothing is re-armed.
  auto again = loop->wait(Clock::now() + 50ms);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(EventLoop, WatchingWhatCantBeWatchedSaysWhy) {
  auto loop = openLoop();
  ASSERT_TRUE(loop);
  int tag = 0;
  auto watched = loop->watch(-1, &tag);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), "epoll_ctl: Bad file descriptor");
}

}  // namespace
