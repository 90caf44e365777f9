/*
 * Checks how log lines are formatted, filtered by level and written from several threads.
 * Formatting is tested with fixed instants in a fixed time zone; the thread and level tests write
 * through base::log and read the lines back from a LogCapture. Time zone and level belong to the
 * whole process, so the fixtures reset them after each test.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace {

// std::tm counts years from 1900 and months from 0, so December 2026 is 126 and 11. timegm reads
// the fields as UTC whatever TZ says, so the fixture's zone doesn't shift the instant.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer from getenv. An unset TZ is kept
    // apart from an empty one, so that TearDown can unset it again.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Amsterdam", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LineIsLocalStampSpaceMessageAndOneLineFeed) {
  struct Case {
    std::chrono::system_clock::time_point when;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      // 23:05:09 UTC is already the next day in Amsterdam (UTC+1 in winter).
      {utc(2026, 12, 31, 23, 5, 9), "Server starting on :8080",
       "2027/01/01 00:05:09 Server starting on :8080\n"},
      // Summer time: UTC+2; zero-padded fields.
      {utc(2026, 7, 4, 1, 2, 3), "x", "2026/07/04 03:02:03 x\n"},
      // A message that already ends in a line feed gets no second one.
      {utc(2026, 7, 4, 1, 2, 3), "done\n", "2026/07/04 03:02:03 done\n"},
      {utc(2026, 7, 4, 1, 2, 3), "", "2026/07/04 03:02:03 \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::formatLogLine(c.when, c.message), c.line);
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  std::vector<std::string> lines;
  {
    testsupport::LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) base::log("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    // Joined before the lines are read, so that all 8 x 200 = 1600 are written.
    for (auto& th : threads) th.join();
    lines = log.lines();
  }
  ASSERT_EQ(lines.size(), 1600u);
  // regex_match needs the whole line to fit, so two messages mixed into one line fail.
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

// Sets the process's level for one test and puts info back after it.
class AtLevel : public ::testing::Test {
 protected:
  void TearDown() override { base::setLogLevel(base::LogLevel::Info); }
};

TEST_F(AtLevel, LinesBelowTheProcessLevelAreDropped) {
  using enum base::LogLevel;
  struct Case {
    base::LogLevel process;
    std::string written;  // the lines that appear of "debug", "info", "warn", "error", by initial
  };
  const std::vector<Case> cases = {{Debug, "diwe"}, {Info, "iwe"}, {Warn, "we"}, {Error, "e"}};
  for (const auto& c : cases) {
    base::setLogLevel(c.process);
    // A new capture for each level keeps the lines of one case out of the next.
    testsupport::LogCapture log;
    base::log(Debug, "d");
    base::log("i");  // a line without a level is at info
    base::log(Warn, "w");
    base::log(Error, "e");
    std::string written;
    // A line ends in its one-letter message and a line feed, so the last character but one is the
    // initial: at Warn these add up to "we".
    for (const auto& line : log.lines()) written += line.substr(line.size() - 2, 1);
    EXPECT_EQ(written, c.written) << "at level " << c.written;
    EXPECT_EQ(base::logs(Debug), c.process == Debug);
  }
}

// EXPECT_EXIT runs the block in a child process, so neither the exit nor the Error level reaches
// this one.
TEST_F(AtLevel, FatalIsWrittenAtEveryLevel) {
  EXPECT_EXIT(
      {
        base::setLogLevel(base::LogLevel::Error);
        base::fatal("listen tcp: refused");
      },
      ::testing::ExitedWithCode(1), "[0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp: refused");
}

}  // namespace
