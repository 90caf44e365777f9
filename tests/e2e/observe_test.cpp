// The access log and the metrics of the binary: SIGUSR1 reopens the log while requests run, and no line is
// lost or torn across the files; the metrics listener counts the same traffic exactly, and shows each open
// connection in the state it is in.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support.hpp"
#include "support/loopback.hpp"
#include "web/server/tls_support.hpp"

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

// The connection gauge's three samples in a scrape, as "idle active tls_handshaking"; empty when a sample is
// missing.
std::string connectionStates(const std::string& scrape) {
  std::string out;
  for (const char* state : {"idle", "active", "tls_handshaking"}) {
    const std::string prefix = std::string("tarnwickholt_http_connections{state=\"") + state + "\"} ";
    const std::size_t at = scrape.find("\n" + prefix);
    if (at == std::string::npos) return "";
    const std::size_t start = at + 1 + prefix.size();
    if (!out.empty()) out += ' ';
    out.append(scrape, start, scrape.find('\n', start) - start);
  }
  return out;
}

// Scrapes until the gauge shows `expected` (connections the server has yet to notice, such as the probes
// of the start, go by), within a generous bound; the last value seen.
std::string waitForStates(int metricsPort, const std::string& expected) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((seen = connectionStates(e2e::request(metricsPort, "GET", "/metrics").body)) != expected &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  return seen;
}

// Connections of each kind held open at once are each counted in their state, and the counts go back to
// zero once they close.
TEST(MetricsOfTheBinary, OpenConnectionsAreCountedByState) {
  tlstest::TestPki pki;
  const tlstest::CertificateFiles files = pki.issue("localhost");
  TempDir dir;
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  const int metricsPort = e2e::freePort();
  const int httpsPort = e2e::freePort();
  std::string why;
  auto server =
      ServerProcess::startListening(dir.path(),
                                    {{"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort)},
                                     {"TLS_CERT_FILE", files.certificate.string()},
                                     {"TLS_KEY_FILE", files.key.string()},
                                     {"HTTPS_PORT", std::to_string(httpsPort)}},
                                    &why);
  ASSERT_TRUE(server) << why;
  ASSERT_TRUE(server->waitUntilListening(httpsPort)) << server->stderrText();
  ASSERT_EQ(waitForStates(metricsPort, "0 0 0"), "0 0 0");
  const auto port = static_cast<std::uint16_t>(server->port());
  const std::string health = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

  // Idle: kept alive after an answer, over plain HTTP and over TLS.
  auto plainKeptAlive = std::make_unique<testsupport::RawClient>(port);
  ASSERT_TRUE(plainKeptAlive->send(health));
  ASSERT_TRUE(plainKeptAlive->read());
  auto tlsKeptAlive =
      std::make_unique<tlstest::TlsClient>(static_cast<std::uint16_t>(httpsPort), pki.caFile());
  ASSERT_TRUE(tlsKeptAlive->connected()) << tlsKeptAlive->error();
  ASSERT_TRUE(tlsKeptAlive->send(health));
  ASSERT_TRUE(tlsKeptAlive->read());
  EXPECT_EQ(waitForStates(metricsPort, "2 0 0"), "2 0 0");
  // Idle too: HTTP/2 (prior knowledge) with its settings exchanged and no stream open.
  auto http2 = std::make_unique<testsupport::RawClient>(port);
  ASSERT_TRUE(
      http2->send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)));
  EXPECT_EQ(waitForStates(metricsPort, "3 0 0"), "3 0 0");
  // Active: a request head that has begun and not ended.
  auto slowRequest = std::make_unique<testsupport::RawClient>(port);
  ASSERT_TRUE(slowRequest->send("GET /health HTTP/1.1\r\nHost:"));
  EXPECT_EQ(waitForStates(metricsPort, "3 1 0"), "3 1 0");
  // Handshaking: the start of a ClientHello, and nothing more.
  auto stuckHandshake = std::make_unique<testsupport::RawClient>(static_cast<std::uint16_t>(httpsPort));
  ASSERT_TRUE(stuckHandshake->send(std::string("\x16\x03\x01\x00\x80\x01\x00\x00\x7c\x03\x03", 11)));
  EXPECT_EQ(waitForStates(metricsPort, "3 1 1"), "3 1 1");

  // An idle connection that sends its next request is active while it is being read.
  ASSERT_TRUE(plainKeptAlive->send("GET /health HTTP/1.1\r\n"));
  EXPECT_EQ(waitForStates(metricsPort, "2 2 1"), "2 2 1");

  plainKeptAlive.reset();
  tlsKeptAlive.reset();
  http2.reset();
  slowRequest.reset();
  stuckHandshake.reset();
  EXPECT_EQ(waitForStates(metricsPort, "0 0 0"), "0 0 0");
}

}  // namespace
