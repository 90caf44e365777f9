// The access log: its lines against a table of fields, the lines of requests a real server answered (HEAD,
// 304, a range, odd bytes), anonymized addresses, and a destination that takes nothing.
#include "observe/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "observe/access_log_line.hpp"
#include "support/loopback.hpp"
#include "web/files/file_server.hpp"
#include "web/server/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RunningServer;

TEST(AccessLogLine, IsTheCombinedFormatWithTheRequestTimeAndEscapesAsNginxDoes) {
  struct Case {
    const char* name;
    observe::AccessLogFields fields;
    std::string line;
  };
  const std::string_view t = "[02/Jan/2027:11:15:41 +0100]";
  const std::vector<Case> cases = {
      {"plain GET",
       {"192.0.2.7", t, "GET", "/", 11, 200, 5120, "", "", 2'345'678ns},
       "192.0.2.7 - - [02/Jan/2027:11:15:41 +0100] \"GET / HTTP/1.1\" 200 5120 \"-\" \"-\" 0.002\n"},
      {"HTTP/1.0 HEAD with referer and agent",
       {"2001:db8::1", t, "HEAD", "/over-mij", 10, 200, 0, "https://example.org/", "Mozilla/5.0 (X11)",
        1'500ms},
       "2001:db8::1 - - [02/Jan/2027:11:15:41 +0100] \"HEAD /over-mij HTTP/1.0\" 200 0 "
       "\"https://example.org/\" \"Mozilla/5.0 (X11)\" 1.500\n"},
      {"quotes, backslashes, control and high bytes",
       {"192.0.2.7", t, "GET", "/a\"b\\c", 11, 404, 19, "x\"y", "bot\x01\x7f\xc3\xa9\t", 0ns},
       "192.0.2.7 - - [02/Jan/2027:11:15:41 +0100] \"GET /a\\x22b\\x5Cc HTTP/1.1\" 404 19 \"x\\x22y\" "
       "\"bot\\x01\\x7F\\xC3\\xA9\\x09\" 0.000\n"},
      {"no request line",
       {"192.0.2.7", t, "", "", 11, 400, 0, "", "", 0ns},
       "192.0.2.7 - - [02/Jan/2027:11:15:41 +0100] \"-\" 400 0 \"-\" \"-\" 0.000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    observe::appendAccessLogLine(line, c.fields);
    EXPECT_EQ(line, c.line);
  }
}

TEST(AccessLogLine, AnonymizingZeroesTheLastOctetOrTheLast80Bits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.0"},
      {"10.1.2.255", "10.1.2.0"},
      {"2001:db8:1234:5678:9abc:def0:1234:5678", "2001:db8:1234::"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1::"},
      {"::ffff:192.0.2.9", "192.0.2.0"},
      {"not-an-address", "not-an-address"},
  };
  for (const auto& [address, anonymized] : cases)
    EXPECT_EQ(observe::anonymizedAddress(address), anonymized) << address;
}

class AccessLogServed : public ::testing::Test {
 protected:
  AccessLogServed() {
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "a.txt") << "0123456789";
    router_.handle("/static/", web::fileServer("/static/", (dir_ / "static").string()));
    router_.handle("/",
                   web::Handler::Immediate([](web::Request&) { return testsupport::textAnswer("home"); }));
  }
  ~AccessLogServed() override { fs::remove_all(dir_); }

  // Opens the log, serves the raw `requests` one after another on one connection, and gives the log's lines
  // once everything is written, with the time and the request time replaced by "T".
  std::vector<std::string> serve(const std::vector<std::string>& requests, bool anonymize = false) {
    auto log = observe::AccessLog::open({(dir_ / "access.log").string(), anonymize, {}});
    EXPECT_TRUE(log) << (log ? "" : log.error());
    if (!log) return {};
    std::shared_ptr<observe::AccessLog> shared = std::move(*log);
    {
      web::ServerOptions options = RunningServer::defaultOptions();
      options.observer = shared;
      RunningServer server(router_, options);
      RawClient client(server.port());
      for (const std::string& request : requests) {
        EXPECT_TRUE(client.send(request));
        EXPECT_TRUE(client.read(request.starts_with("HEAD")));
      }
    }
    shared.reset();  // the writer writes what is left and stops
    std::ifstream in(dir_ / "access.log");
    std::vector<std::string> lines;
    const std::regex time(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])");
    const std::regex duration(R"( \d+\.\d{3}$)");
    for (std::string line; std::getline(in, line);)
      lines.push_back(std::regex_replace(std::regex_replace(line, time, "T"), duration, " T"));
    return lines;
  }

  fs::path dir_ = fs::temp_directory_path() / ("access_log_test_" + std::to_string(::getpid()));
  web::Router router_;
};

TEST_F(AccessLogServed, EachAnsweredRequestIsOneLineWithTheBytesItsBodySent) {
  std::string etag;
  {
    // The file's validator, for the conditional request below.
    web::ServerOptions options = RunningServer::defaultOptions();
    RunningServer server(router_, options);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /static/a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer && answer->field("etag"));
    etag = *answer->field("etag");
  }
  std::vector<std::string> lines = serve({
      "GET /static/a.txt HTTP/1.1\r\nHost: t\r\nReferer: http://x/\"q\"\r\nUser-Agent: A\xc3\xa9\\\r\n\r\n",
      "HEAD /static/a.txt HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /static/a.txt HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + etag + "\r\n\r\n",
      "GET /static/a.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=2-5\r\n\r\n",
      "GET /%7e%22?q=%00 HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\n\r\n",
      "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n",
  });
  const std::vector<std::string> expected = {
      "127.0.0.1 - - T \"GET /static/a.txt HTTP/1.1\" 200 10 \"http://x/\\x22q\\x22\" \"A\\xC3\\xA9\\x5C\" T",
      "127.0.0.1 - - T \"HEAD /static/a.txt HTTP/1.1\" 200 0 \"-\" \"-\" T",
      "127.0.0.1 - - T \"GET /static/a.txt HTTP/1.1\" 304 0 \"-\" \"-\" T",
      "127.0.0.1 - - T \"GET /static/a.txt HTTP/1.1\" 206 4 \"-\" \"-\" T",
      "127.0.0.1 - - T \"GET /%7e%22?q=%00 HTTP/1.0\" 200 4 \"-\" \"-\" T",
      "127.0.0.1 - - T \"GET /nowhere HTTP/1.1\" 200 4 \"-\" \"-\" T",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(AccessLogServed, AnonymizedAddressesLoseTheirLastOctet) {
  std::vector<std::string> lines = serve({"GET / HTTP/1.1\r\nHost: t\r\n\r\n"}, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("127.0.0.0 - - T ")) << lines[0];
}

// A destination that takes nothing (a pipe nobody reads, a disk that hangs) never holds up a worker: once
// its buffer is full, lines are counted as dropped, and stopping the log ends within its bounded wait.
TEST(AccessLog, LinesAreDroppedNotWaitedForWhenTheDestinationTakesNothing) {
  fs::path fifo = fs::temp_directory_path() / ("access_log_fifo_" + std::to_string(::getpid()));
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // held open and never read
  ASSERT_GE(reader, 0);
  auto log = observe::AccessLog::open({fifo.string(), false, {}, 16 * 1024});
  ASSERT_TRUE(log) << log.error();
  web::Request request;
  request.method = "GET";
  request.target = "/" + std::string(200, 'x');
  request.remoteAddr = "192.0.2.7:4711";
  const int lines = 5000;  // about a megabyte: far more than the pipe and the buffer hold
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) (*log)->answered(web::AnsweredRequest{request, 200, 10, 1ms, "/"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_GT((*log)->dropped(), 0u);
  EXPECT_LE((*log)->dropped(), static_cast<std::uint64_t>(lines));
  auto stopping = std::chrono::steady_clock::now();
  log->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  ::close(reader);
  fs::remove(fifo);
}

}  // namespace
