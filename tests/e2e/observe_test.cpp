// The access log and the metrics of the binary: SIGUSR1 reopens the log while requests run, and no line is
// lost or torn across the files; the metrics listener counts the same traffic exactly.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::ServerProcess;
using e2e::TempDir;
using namespace std::chrono_literals;

TEST(AccessLogOfTheBinary, ReopenedOnSigusr1WhileRequestsRunLosesAndTearsNoLine) {
  TempDir dir;
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  const fs::path log = dir.path() / "access.log";
  const int metricsPort = e2e::freePort();
  std::string why;
  auto server = ServerProcess::startListening(
      dir.path(),
      {{"ACCESS_LOG", log.string()}, {"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort)}}, &why);
  ASSERT_TRUE(server) << why;

  // The clients go on until the rotations are done (and at least a few requests each), within a bound.
  constexpr int kClients = 4;
  constexpr int kMinRequests = 50;
  constexpr int kMaxRequests = 20'000;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  std::atomic<bool> rotationsDone{false};
  std::atomic<bool> failed{false};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testsupport::RawClient client(static_cast<std::uint16_t>(server->port()));
      for (int i = 0; i < kMaxRequests && (i < kMinRequests || !rotationsDone); ++i) {
        std::string target = "/health?c=" + std::to_string(c) + "-" + std::to_string(i);
        if (!client.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nUser-Agent: e2e \"quoted\"\r\n\r\n") ||
            !client.read()) {
          failed = true;
          return;
        }
        ++answered;
      }
    });
  }
  // Rotations while the clients run: each moves the file away, then asks for a new one.
  std::vector<fs::path> files;
  for (int r = 0; r < 5; ++r) {
    std::this_thread::sleep_for(20ms);
    fs::path rotated = dir.path() / ("access.log." + std::to_string(r));
    if (!fs::exists(log)) continue;
    fs::rename(log, rotated);
    files.push_back(rotated);
    server->signal(SIGUSR1);
  }
  rotationsDone = true;
  for (auto& t : clients) t.join();
  ASSERT_FALSE(failed);
  const int requests = answered.load();

  // The same traffic in the metrics, counted exactly.
  auto scrape = e2e::request(metricsPort, "GET", "/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.body.find("tarnwickholt_http_requests_total{route=\"/health\",status=\"2xx\"} " +
                             std::to_string(requests) + "\n"),
            std::string::npos)
      << scrape.body;
  EXPECT_NE(scrape.body.find("tarnwickholt_access_log_dropped_lines_total 0\n"), std::string::npos);

  server->signal(SIGTERM);
  ASSERT_EQ(server->waitForExit(), 0);
  files.push_back(log);
  const std::regex line(
      R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /health\?c=(\d+-\d+) HTTP/1\.1" 200 45 "-" "e2e \\x22quoted\\x22" \d+\.\d{3})");
  std::set<std::string> seen;
  int total = 0;
  int filesWithLines = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    filesWithLines += in.peek() != std::char_traits<char>::eof();
    for (std::string text; std::getline(in, text);) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(text, match, line)) << file << ": " << text;
      seen.insert(match[1]);
      ++total;
    }
  }
  EXPECT_EQ(total, requests);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(requests));
  EXPECT_GE(filesWithLines, 3);  // the rotations came while requests were answered
}

}  // namespace
