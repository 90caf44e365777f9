// The metrics: a scrape after known traffic gives exact counts and passes promtool's check; the metrics
// listener's route table answers GET /metrics and refuses everything else.
#include "observe/site_metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "observe/request_metrics.hpp"
#include "support/loopback.hpp"
#include "web/server/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RawClient;
using testsupport::RunningServer;

// Whether promtool is installed (Debian's prometheus package); the check is skipped where it isn't.
bool havePromtool() { return std::system("promtool --version >/dev/null 2>&1") == 0; }

// promtool's verdict on `scrape`: its output, empty when it found nothing.
std::string promtoolCheck(const std::string& scrape) {
  fs::path file = fs::temp_directory_path() / ("metrics_scrape_" + std::to_string(::getpid()));
  std::ofstream(file) << scrape;
  std::string command = "promtool check metrics < " + file.string() + " 2>&1; echo \"exit $?\"";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  fs::remove(file);
  return output == "exit 0\n" ? "" : output;
}

class Scraped : public ::testing::Test {
 protected:
  Scraped()
      : alerts_(contact::contactCounts(), std::chrono::system_clock::from_time_t(1'700'000'000)),
        metrics_(requests_, nullptr, alerts_, std::chrono::system_clock::from_time_t(1'700'000'000),
                 [] {
                   return observe::ShellNumbers{3, 2, 1, 0, {4, 1, 2}};
                 }),
        metricsRoutes_(observe::metricsRoutes(metrics_)) {
    site_.handle("/page",
                 web::Handler::Immediate([](web::Request&) { return testsupport::textAnswer("12345"); }));
    site_.handle("/files/",
                 web::Handler::Immediate([](web::Request&) { return web::Response::plainError(404); }));
  }

  web::Router site_;
  observe::RequestMetrics requests_{{}};
  observe::OwnerAlerts alerts_;
  observe::SiteMetrics metrics_;
  web::Router metricsRoutes_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

bool has(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

TEST_F(Scraped, KnownTrafficGivesExactCountsInAFormatPromtoolAccepts) {
  // The patterns are known only once the table is filled: counted by a fresh one.
  observe::RequestMetrics requests(site_.patterns());
  observe::SiteMetrics metrics(requests, nullptr, alerts_,
                               std::chrono::system_clock::from_time_t(1'700'000'000), [] {
                                 return observe::ShellNumbers{3, 2, 1, 0, {4, 1, 2}};
                               });
  {
    web::ServerOptions options = RunningServer::defaultOptions();
    options.observer = std::shared_ptr<web::RequestObserver>(&requests, [](web::RequestObserver*) {});
    RunningServer server(site_, options);
    RawClient client(server.port());
    const std::string requestsSent[] = {
        "GET /page HTTP/1.1\r\nHost: t\r\n\r\n",   "HEAD /page HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /page HTTP/1.1\r\nHost: t\r\n\r\n",   "GET /files/x HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /page/. HTTP/1.1\r\nHost: t\r\n\r\n", "GET /elsewhere HTTP/1.1\r\nHost: t\r\n\r\n",
    };
    for (const std::string& request : requestsSent) {
      ASSERT_TRUE(client.send(request));
      ASSERT_TRUE(client.read(request.starts_with("HEAD")));
    }
    RawClient refused(server.port());
    ASSERT_TRUE(refused.send("GET / HTTP/1.1\r\n\r\n"));  // no Host: refused as missing_host
    ASSERT_TRUE(refused.read());
  }
  std::string scrape = metrics.scrape();
  std::vector<std::string> got = lines(scrape);
  for (std::string expected : {
           "tarnwickholt_http_requests_total{route=\"/page\",status=\"2xx\"} 3",
           "tarnwickholt_http_requests_total{route=\"/files/\",status=\"4xx\"} 1",
           "tarnwickholt_http_requests_total{route=\"redirect\",status=\"3xx\"} 1",
           "tarnwickholt_http_requests_total{route=\"none\",status=\"4xx\"} 1",
           "tarnwickholt_http_request_duration_seconds_count{route=\"/page\"} 3",
           "tarnwickholt_http_response_body_bytes_total{route=\"/page\"} 10",
           "tarnwickholt_http_refused_heads_total{error=\"missing_host\"} 1",
           "tarnwickholt_http_connections_open 3",
           "tarnwickholt_http_connections{state=\"idle\"} 4",
           "tarnwickholt_http_connections{state=\"active\"} 1",
           "tarnwickholt_http_connections{state=\"tls_handshaking\"} 2",
           "tarnwickholt_contact_cooldown_entries 2",
           "tarnwickholt_template_reloads_total{result=\"ok\"} 1",
           "tarnwickholt_template_reloads_total{result=\"failed\"} 0",
           "process_start_time_seconds 1700000000",
           "tarnwickholt_contact_chat_failing 0",
       })
    EXPECT_TRUE(has(got, expected)) << expected << "\nin:\n" << scrape;
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
  EXPECT_EQ(promtoolCheck(scrape), "");
}

TEST_F(Scraped, TheMetricsListenerAnswersOnlyGetMetrics) {
  RunningServer server(metricsRoutes_);
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405},
      {"HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n", 405},
      {"DELETE /metrics HTTP/1.1\r\nHost: t\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 404},
      {"GET /health HTTP/1.1\r\nHost: t\r\n\r\n", 404},
      {"GET /metrics/x HTTP/1.1\r\nHost: t\r\n\r\n", 404},
      {"GET /static/css/style.css HTTP/1.1\r\nHost: t\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.read(c.request.starts_with("HEAD"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(answer->field("allow"), "GET");
    }
    if (c.status == 200) {
      EXPECT_EQ(answer->field("content-type"), std::string(observe::kMetricsContentType));
      EXPECT_NE(answer->body.find("tarnwickholt_build_info{"), std::string::npos);
    }
  }
}

}  // namespace
