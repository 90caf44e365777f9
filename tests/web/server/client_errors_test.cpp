/*
 * Drives web::ClientErrors with a hand-moved clock and compares the captured log with the refusals
 * fed in. A refusal after a quiet spell is written at once; later ones are held and summed until a
 * minute has passed, when a further refusal or reportIfDue() writes them as one count line. The
 * tests therefore advance the clock before the closing reportIfDue(), and add up the parsed totals
 * to show that no refusal is lost or counted twice. The last test goes through a running server
 * instead.
 */
#include "web/server/client_errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using web::HeadError;

// A clock that moves only when the test moves it, and a counter read at the process's log level.
class ClientErrorsTest : public ::testing::Test {
 protected:
  // The log level belongs to the whole process, so a test that changed it would otherwise affect
  // the tests after it.
  void TearDown() override { base::setLogLevel(base::LogLevel::Info); }

  // Declared before errors_, whose clock reads it, so it is initialized first.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  web::ClientErrors errors_{[this] { return now_; }};
};

struct CountLine {
  long total = 0;
  long seconds = 0;
};

// The count lines among `lines`; fails the test on any other line.
std::vector<CountLine> countLines(const std::vector<std::string>& lines) {
  // The whole line must match, so two lines run together or a cut one fail too.
  static const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: refused (\d+) request heads? in the last (\d+) s: [a-z_]+ \d+(, [a-z_]+ \d+)*\n)");
  std::vector<CountLine> found;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ADD_FAILURE() << "not a count line: " << line;
      // Without a match the groups are empty, and std::stol would throw on them.
      continue;
    }
    found.push_back({std::stol(m[1]), std::stol(m[2])});
  }
  return found;
}

TEST_F(ClientErrorsTest, CountLineNamesEachErrorMostFrequentFirst) {
  testsupport::LogCapture log;
  errors_.refused(HeadError::InvalidHost,
                  "192.0.2.7:4711");  // the first after a quiet minute: written at once
  now_ += 15s;
  for (int i = 0; i < 3; ++i) errors_.refused(HeadError::HeadTooLarge, "192.0.2.7:4712");
  errors_.refused(HeadError::MissingHost, "[2001:db8::1]:80");
  // The second line is due 75 s after the first but reports 60 s: its period starts with the first
  // held refusal, not with the previous line.
  now_ += 60s;
  errors_.reportIfDue();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The timestamp and its space take 20 characters: 10 for the date, 8 for the time, 2 spaces.
  EXPECT_EQ(lines[0].substr(20), "http: refused 1 request head in the last 1 s: invalid_host 1\n");
  EXPECT_EQ(lines[1].substr(20),
            "http: refused 4 request heads in the last 60 s: head_too_large 3, missing_host 1\n");
}

TEST_F(ClientErrorsTest, FloodGivesAtMostOneInfoLineAMinuteAndLosesNoCount) {
  testsupport::LogCapture log;
  // Ten minutes of 50 refusals a second.
  constexpr int kRefusals = 30'000;
  const auto start = now_;
  for (int i = 0; i < kRefusals; ++i) {
    errors_.refused(static_cast<HeadError>(i % web::kHeadErrorCount), "198.51.100.1:1000");
    now_ += 20ms;
  }
  errors_.reportIfDue();
  auto lines = countLines(log.lines());
  // 30,000 steps of 20 ms make 600 s, so at most 11 lines: one at once and one for each minute.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now_ - start).count();
  EXPECT_LE(static_cast<long>(lines.size()), minutes + 1);
  EXPECT_GE(lines.size(), 2u);
  long total = 0;
  for (const auto& line : lines) {
    total += line.total;
    EXPECT_LE(line.seconds, 61);
  }
  EXPECT_EQ(total, kRefusals);
}

TEST_F(ClientErrorsTest, EachRefusalAtDebugOnlyAtDebug) {
  struct Case {
    base::LogLevel level;
    int debugLines;
    int countLines;
  };
  const Case cases[] = {
      {base::LogLevel::Debug, 100, 1}, {base::LogLevel::Info, 0, 1}, {base::LogLevel::Warn, 0, 0}};
  for (const auto& c : cases) {
    base::setLogLevel(c.level);
    // A new counter for each level makes its first refusal go out at once again; the clock stands
    // still, so the other 99 stay held and add no count line.
    web::ClientErrors errors([this] { return now_; });
    testsupport::LogCapture log;
    for (int i = 0; i < 100; ++i) errors.refused(HeadError::ObsoleteLineFolding, "203.0.113.5:8443");
    EXPECT_EQ(log.count("http: refused a request head from 203.0.113.5:8443: obsolete_line_folding"),
              c.debugLines)
        << static_cast<int>(c.level);
    EXPECT_EQ(log.count("http: refused 1 request head in the last 1 s"), c.countLines)
        << static_cast<int>(c.level);
  }
}

TEST_F(ClientErrorsTest, NothingToReportWritesNothing) {
  testsupport::LogCapture log;
  errors_.reportIfDue();
  errors_.refused(HeadError::InvalidMethod, "192.0.2.1:1");
  now_ += 10min;
  errors_.reportIfDue();  // the one refusal went out at once
  EXPECT_EQ(log.lines().size(), 1u);
}

// Workers refuse at once: the counts taken by each line add up to every refusal.
TEST(ClientErrors, ConcurrentRefusalsAreEachCountedOnce) {
  std::atomic<std::int64_t> ticks{0};
  web::ClientErrors errors([&ticks] {
    // Eight reads make one millisecond; the counter is atomic because all workers read the clock.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks.fetch_add(1) / 8));
  });
  testsupport::LogCapture log;
  constexpr int kThreads = 6;
  constexpr int kEach = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&errors, t] {
      for (int i = 0; i < kEach; ++i)
        errors.refused(static_cast<HeadError>((t + i) % web::kHeadErrorCount), "x");
    });
  for (auto& thread : threads) thread.join();
  // Adds 60,000 ms, so whatever the joined workers left held is due.
  ticks += 8 * 60'000;
  errors.reportIfDue();
  long total = 0;
  for (const auto& line : countLines(log.lines())) total += line.total;
  EXPECT_EQ(total, kThreads * kEach);
}

// The server reports what it refuses: a head without Host, from a client on loopback.
TEST_F(ClientErrorsTest, ServerLogsTheHeadItRefusesWithThePeer) {
  // The line naming the peer is written only at Debug.
  base::setLogLevel(base::LogLevel::Debug);
  testsupport::LogCapture log;
  web::Router router;
  testsupport::RunningServer server(router);
  testsupport::RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  // The client's port varies, so the match stops at the colon before it.
  EXPECT_EQ(log.count("http: refused a request head from 127.0.0.1:"), 1);
  EXPECT_EQ(log.count(": missing_host\n"), 1);
}

}  // namespace
