// Telling the owner: no warning for a passing failure, one after ten minutes of nothing but failures, again
// only an hour later, and none once a message gets through.
#include "observe/owner_alerts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using WallTime = observe::OwnerAlerts::WallTime;

TEST(OwnerAlerts, WarnOnceAnHourWhileEveryCallHasFailedForTenMinutes) {
  contact::ContactCounts counts;
  const WallTime start = std::chrono::system_clock::from_time_t(1'700'000'000);
  observe::OwnerAlerts alerts(counts, start);
  counts.reached(start + 1min);
  const std::string since = observe::localHourMinute(start + 1min);
  const std::string line = "contact form: no message has reached the chat since " + since + ", ";

  counts.notReached(start + 5min);
  counts.notReached(start + 6min);
  struct Step {
    std::chrono::minutes at;
    std::vector<std::string> lines;
    bool failing;
  };
  const std::vector<Step> steps = {
      {9min, {}, false},                                            // failing for four minutes only
      {15min, {line + "2 visitors were told to try again"}, true},  // ten minutes of failures
      {16min, {}, true},                                            // told already
      {64min, {}, true},                                            // within the hour
      {76min, {line + "2 visitors were told to try again"}, true},  // an hour later, again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(alerts.due(start + step.at), step.lines);
    EXPECT_EQ(alerts.chatFailing(start + step.at), step.failing);
  }
  counts.reached(start + 80min);
  EXPECT_EQ(alerts.due(start + 100min), std::vector<std::string>{});
  EXPECT_FALSE(alerts.chatFailing(start + 100min));
  EXPECT_EQ(counts.toldToRetry(), 0u);
}

TEST(OwnerAlerts, WithNoMessageEverDeliveredTheStartIsTheTimeSince) {
  contact::ContactCounts counts;
  const WallTime start = std::chrono::system_clock::from_time_t(1'700'000'000);
  observe::OwnerAlerts alerts(counts, start);
  counts.notReached(start + 1min);
  EXPECT_EQ(
      alerts.due(start + 11min),
      std::vector<std::string>{"contact form: no message has reached the chat since " +
                               observe::localHourMinute(start) + ", 1 visitors were told to try again"});
}

TEST(OwnerAlerts, AStoreThatStaysUnreachableIsToldToo) {
  contact::ContactCounts counts;
  const WallTime start = std::chrono::system_clock::from_time_t(1'700'000'000);
  observe::OwnerAlerts alerts(counts, start);
  counts.storeFellBack(start);
  EXPECT_TRUE(alerts.due(start + 5min).empty());
  std::vector<std::string> lines = alerts.due(start + 10min);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "contact form: the shared cooldown store has not answered since " +
                          observe::localHourMinute(start) + "; this instance counts the cooldown on its own");
  counts.storeBack();
  EXPECT_FALSE(alerts.storeFallingBack(start + 20min));
}

}  // namespace
