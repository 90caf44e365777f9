// The per-client cooldown table: the five-minute edge, expiry and the size bound.

#include "contact/submission_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace contact {
namespace {

using namespace std::chrono_literals;

// Drives the cooldown table through a clock the tests move by hand, so five-minute edges are
// checked to the millisecond without waiting. A test builds its table on clock_, records successes
// or reservations, advances now_ and asks again whether the key is held. The two concurrency tests
// at the end skip this fixture and run on the table's default clock, as they check counts under
// contention and not times.
class SubmissionTableTest : public testing::Test {
 protected:
  // A clock that moves only when told to.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + 1000h;
  // Reads now_ through the fixture at each call, so advancing now_ also moves time for a table
  // that is already built.
  SubmissionTable::Clock clock_ = [this] { return now_; };
};

TEST_F(SubmissionTableTest, CoolsDownForFiveMinutesAfterASuccess) {
  SubmissionTable table(clock_);
  EXPECT_FALSE(table.coolingDown("192.0.2.7"));
  table.recordSuccess("192.0.2.7");
  EXPECT_TRUE(table.coolingDown("192.0.2.7"));
  EXPECT_FALSE(table.coolingDown("192.0.2.8"));
  EXPECT_FALSE(table.coolingDown(""));

  // The steps add up to 4:59, then 4:59.999, then 5:00.000: the cooldown holds up to its end but
  // not at it.
  now_ += 4min + 59s;
  EXPECT_TRUE(table.coolingDown("192.0.2.7"));
  now_ += 999ms;
  EXPECT_TRUE(table.coolingDown("192.0.2.7"));
  now_ += 1ms;  // exactly five minutes
  EXPECT_FALSE(table.coolingDown("192.0.2.7"));
}

TEST_F(SubmissionTableTest, ASuccessAfterTheCooldownStartsANewOne) {
  SubmissionTable table(clock_);
  table.recordSuccess("k");
  now_ += 6min;
  table.recordSuccess("k");
  // Ten minutes after the first success but four after the second, so only the second can still
  // hold the key.
  now_ += 4min;
  EXPECT_TRUE(table.coolingDown("k"));
  now_ += 1min;
  EXPECT_FALSE(table.coolingDown("k"));
}

TEST_F(SubmissionTableTest, TheEmptyKeyIsAKeyLikeAnyOther) {
  SubmissionTable table(clock_);
  table.recordSuccess("");
  EXPECT_TRUE(table.coolingDown(""));
  EXPECT_FALSE(table.coolingDown("x"));
}

TEST_F(SubmissionTableTest, ForgetsEntriesWhoseCooldownHasRunOut) {
  SubmissionTable table(clock_);
  table.recordSuccess("a");
  now_ += 2min;
  table.recordSuccess("b");
  now_ += 3min;  // a's cooldown ends now, b's not yet
  table.recordSuccess("c");
  // The size is asked before any lookup, so it shows that recording c dropped a by itself.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.coolingDown("a"));
  EXPECT_TRUE(table.coolingDown("b"));
  EXPECT_TRUE(table.coolingDown("c"));
}

TEST_F(SubmissionTableTest, ARepeatedSuccessMovesTheKeyToTheBackOfTheExpiryOrder) {
  SubmissionTable table(clock_);
  table.recordSuccess("a");
  now_ += 1min;
  table.recordSuccess("b");
  // At six minutes b, recorded at one minute, is exactly five minutes old.
  now_ += 5min;
  table.recordSuccess("a");  // b expired and is dropped; a starts anew
  EXPECT_EQ(table.size(), 1u);
  now_ += 4min;
  table.recordSuccess("c");
  EXPECT_TRUE(table.coolingDown("a"));
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(SubmissionTableTest, BeyondItsCapacityForgetsTheOldest) {
  SubmissionTable table(clock_, 3);
  // One second between the keys gives each its own age; storing d in a table of three pushes out
  // a.
  for (std::string key : {"a", "b", "c", "d"}) {
    table.recordSuccess(key);
    now_ += 1s;
  }
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.coolingDown("a"));
  for (const char* key : {"b", "c", "d"}) EXPECT_TRUE(table.coolingDown(key)) << key;

  table.recordSuccess("b");  // now the most recent: c is the oldest
  // Without b's move to the back, e would push out b instead of c.
  table.recordSuccess("e");
  EXPECT_FALSE(table.coolingDown("c"));
  for (const char* key : {"b", "d", "e"}) EXPECT_TRUE(table.coolingDown(key)) << key;
}

TEST_F(SubmissionTableTest, AReservationHoldsTheKeyUntilItsOutcome) {
  SubmissionTable table(clock_);
  ASSERT_TRUE(table.reserveNow("k"));
  EXPECT_FALSE(table.reserveNow("k"));  // a second submission while the first is on its way
  EXPECT_TRUE(table.coolingDown("k"));
  EXPECT_TRUE(table.reserveNow("other"));

  table.release("k");  // the send failed: the client may try again at once
  EXPECT_FALSE(table.coolingDown("k"));
  ASSERT_TRUE(table.reserveNow("k"));
  now_ += 1min;
  table.recordSuccess("k");  // the send succeeded: the cooldown counts from now
  // This is 5:59 after the reservation but 4:59 after the success, so the key is held only if the
  // cooldown counts from the success.
  now_ += 4min + 59s;
  EXPECT_FALSE(table.reserveNow("k"));
  table.release("k");  // a release without a reservation leaves the success alone
  EXPECT_TRUE(table.coolingDown("k"));
  now_ += 1s;
  EXPECT_TRUE(table.reserveNow("k"));
}

TEST_F(SubmissionTableTest, AReservationWhoseOutcomeWasLostLapses) {
  SubmissionTable table(clock_);
  ASSERT_TRUE(table.reserveNow("k"));
  // One second before the limit the reservation still holds; at exactly the limit the key is free,
  // the same edge as for the cooldown.
  now_ += kReservationLimit - 1s;
  EXPECT_FALSE(table.reserveNow("k"));
  now_ += 1s;
  EXPECT_TRUE(table.reserveNow("k"));
}

TEST_F(SubmissionTableTest, KeysAreCutToTheLongestAddressText) {
  SubmissionTable table(clock_);
  const std::string longest(kMaxClientKeyBytes, 'f');
  table.recordSuccess(longest + "tail");
  EXPECT_TRUE(table.coolingDown(longest));
  EXPECT_TRUE(table.coolingDown(longest + "other tail"));
  // A key one byte shorter than the limit isn't cut and stays a different key.
  EXPECT_FALSE(table.coolingDown(longest.substr(1)));
}

TEST(SubmissionTableConcurrency, OneReservationPerKeyAmongManyThreads) {
  SubmissionTable table;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads each try the same 500 keys, 4000 tries in all, and each grant adds one.
      // Checking and reserving must be one step under the table's lock, or two threads could both
      // win a key and the total would pass 500.
      for (int i = 0; i < 500; ++i) granted += table.reserveNow("key " + std::to_string(i));
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 500);
}

TEST(SubmissionTableConcurrency, ManyThreadsStoringAndLookingUpStayWithinTheBound) {
  SubmissionTable table({}, 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number keeps the keys apart: 4 threads with 80 keys each make 320 different
        // ones for 50 places, so threads keep evicting each other's entries while the repeats
        // refresh keys that may or may not still be there.
        std::string key = std::to_string(t) + ":" + std::to_string(i % 80);
        table.recordSuccess(key);
        (void)table.coolingDown(key);  // may already be evicted by the other threads
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(table.size(), 50u);
}

}  // namespace
}  // namespace contact
