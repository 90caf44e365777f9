// HTTP/2 with prior knowledge on the plain port, driven by Python's h2 (h2_client.py) and by nghttp: the
// routes answer as over HTTP/1, streams run at once, the fields HTTP/2 forbids are refused, and each flood
// and time limit ends the connection as it should.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/await_callback.hpp"
#include "support/case_name.hpp"
#include "support/loopback.hpp"
#include "web/files/file_server.hpp"
#include "web/server/http_server.hpp"
#include "web/server/limits.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RunningServer;

constexpr int kProtocolError = 0x1;
constexpr int kRefusedStream = 0x7;
constexpr int kEnhanceYourCalm = 0xb;
constexpr std::size_t kRendezvous = 10;  // streams that only finish when all of them run at once

bool haveProgram(const std::string& check) { return std::system((check + " >/dev/null 2>&1").c_str()) == 0; }

bool havePythonH2() { return haveProgram("/usr/bin/python3 -c 'import h2'"); }

std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 65536> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

std::string clientScript() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  return std::string(source != nullptr ? source : "../../..") + "/tests/web/server/h2_client.py";
}

// Runs one case of the client against `port`; its report.
json h2Case(std::uint16_t port, const std::string& args) {
  std::string out =
      runCommand("/usr/bin/python3 " + clientScript() + " " + std::to_string(port) + " " + args);
  json report = json::parse(out, nullptr, false);
  if (report.is_discarded()) return json{{"error", "no report: " + out}};
  return report;
}

// Waiting handlers that finish only when kRendezvous of them wait at once.
class Rendezvous {
 public:
  base::Task<web::Response> arrive() {
    std::function<void(base::Report<int>)> start = [this](base::Report<int> report) {
      std::vector<base::Report<int>> all;
      {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(report));
        if (waiting_.size() < kRendezvous) return;
        all.swap(waiting_);
      }
      for (auto& each : all) each(static_cast<int>(kRendezvous));
    };
    base::Task<int> met = base::awaitCallback<int>(std::move(start));
    int count = co_await met;
    co_return testsupport::textAnswer("met " + std::to_string(count));
  }
  // Lets those still waiting go (streams reset before their group was complete).
  void release() {
    std::vector<base::Report<int>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(waiting_);
    }
    for (auto& each : all) each(0);
  }

 private:
  std::mutex mutex_;
  std::vector<base::Report<int>> waiting_;
};

// A waiting handler that answers once the test opens the gate.
class Gate {
 public:
  base::Task<web::Response> pass() {
    std::function<void(base::Report<int>)> start = [this](base::Report<int> report) {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(report));
    };
    base::Task<int> opened = base::awaitCallback<int>(std::move(start));
    co_await opened;
    co_return testsupport::textAnswer("passed");
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  void open() {
    std::vector<base::Report<int>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(waiting_);
    }
    for (auto& each : all) each(0);
  }

 private:
  std::mutex mutex_;
  std::vector<base::Report<int>> waiting_;
};

class Http2Served : public ::testing::Test {
 protected:
  Http2Served() {
    fs::create_directories(dir_);
    large_.reserve(kLargeBytes);
    for (int i = 0; large_.size() < kLargeBytes; ++i) large_ += std::to_string(i) + ",";
    large_.resize(kLargeBytes);
    std::ofstream(dir_ / "large.bin", std::ios::binary) << large_;
    router_.handle("/small",
                   web::Handler::Immediate([](web::Request&) { return testsupport::textAnswer("hello"); }));
    router_.handle("/echo", web::Handler::Waiting([](web::Request& r) -> base::Task<web::Response> {
                     auto body = co_await r.readBody(std::size_t{1} << 20);
                     if (!body) co_return web::Response::text(413, body.error());
                     co_return testsupport::textAnswer("got " + std::to_string(body->size()) + " " +
                                                       body->substr(0, 16));
                   }));
    router_.handle("/policy", web::Handler::Immediate([this](web::Request&) {
                     web::Response answer = testsupport::textAnswer("p");
                     answer.headers.set("Cache-Control", "no-store");
                     answer.sharedFields = &policies_;
                     return answer;
                   }));
    router_.handle("/meet", web::Handler::Waiting([this](web::Request&) { return rendezvous_.arrive(); }));
    router_.handle("/gate", web::Handler::Waiting([this](web::Request&) { return gate_.pass(); }));
    router_.handle("/static/", web::fileServer("/static", dir_.string()));
  }
  ~Http2Served() override {
    gate_.open();
    rendezvous_.release();
    server_.reset();
    fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!havePythonH2()) GTEST_SKIP() << "Python's h2 is not installed (python3-h2)";
  }
  std::uint16_t start(web::ServerOptions options = RunningServer::defaultOptions()) {
    server_.emplace(router_, options);
    return server_->port();
  }

  static constexpr std::size_t kLargeBytes = 1 << 20;
  fs::path dir_ = fs::temp_directory_path() / ("http2_test_" + std::to_string(::getpid()));
  std::string large_;
  Rendezvous rendezvous_;
  Gate gate_;
  web::SharedFields policies_{[] {
    web::Headers fields;
    fields.add("X-Content-Type-Options", "nosniff");
    fields.add("Cache-Control", "no-cache");
    return fields;
  }()};
  web::Router router_;
  std::optional<RunningServer> server_;
};

struct AnswerCase {
  std::string name;
  std::string args;  // the client's case and its arguments
  int status;
  std::string body;  // the whole body, when set
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST_F(Http2Served, EveryKindOfAnswerComesAsOverHttp1) {
  std::uint16_t port = start();
  const std::vector<AnswerCase> cases = {
      {"get", "get /small", 200, "hello", {{"content-length", "5"}, {"content-type", "text/plain"}}},
      // A route's shared fields go out after the answer's own, except where an own field names one.
      {"shared_fields",
       "get /policy",
       200,
       "p",
       {{"x-content-type-options", "nosniff"}, {"cache-control", "no-store"}}},
      {"head", "head /small", 200, "", {{"content-length", "5"}}},
      {"not_found", "get /nothing", 404, "404 page not found\n", {}},
      {"redirect", "get /static", 301, "", {{"location", "/static/"}}},
      {"post", "post /echo 'a form body'", 200, "got 11 a form body", {}},
      {"range",
       "range /static/large.bin bytes=100-199",
       206,
       large_.substr(100, 100),
       {{"content-range", "bytes 100-199/" + std::to_string(kLargeBytes)}}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    json report = h2Case(port, c.args);
    ASSERT_TRUE(report.contains("answers")) << report.dump();
    ASSERT_EQ(report["answers"].size(), 1u) << report.dump();
    const json& answer = report["answers"]["1"];
    EXPECT_EQ(answer["status"], c.status);
    if (c.status != 301) {
      EXPECT_EQ(answer["body"], c.body);
    }
    EXPECT_TRUE(answer["fields"].contains("date"));
    for (const auto& [name, value] : c.fields) EXPECT_EQ(answer["fields"].value(name, ""), value) << name;
    EXPECT_FALSE(answer["fields"].contains("connection"));
  }
}

TEST_F(Http2Served, ALargeFileAndALargeBodyGoThroughTheWindows) {
  std::uint16_t port = start();
  json file = h2Case(port, "get /static/large.bin");
  ASSERT_TRUE(file.contains("answers")) << file.dump();
  EXPECT_EQ(file["answers"]["1"]["status"], 200);
  EXPECT_EQ(file["answers"]["1"]["length"], kLargeBytes);
  EXPECT_EQ(file["answers"]["1"]["fields"]["content-length"], std::to_string(kLargeBytes));
  // Four times the stream's window: its handler's reading has to open it again and again.
  std::size_t size = 4 * web::kHttp2StreamWindowBytes;
  json post = h2Case(port, "post-large /echo " + std::to_string(size));
  ASSERT_TRUE(post.contains("answers")) << post.dump();
  EXPECT_EQ(post["answers"]["1"]["status"], 200) << post.dump();
  EXPECT_EQ(post["answers"]["1"]["body"], "got " + std::to_string(size) + " xxxxxxxxxxxxxxxx");
}

// An answer given before the request's body ended (a handler that reads none): a small rest of the body is
// taken in without a reset, as curl, among others, takes any reset as a failed answer; a larger one, or a
// body that doesn't come, is reset with NO_ERROR once the answer is out.
TEST_F(Http2Served, ABodyAfterTheWholeAnswerIsTakenInUpToABound) {
  web::ServerOptions options = RunningServer::defaultOptions();
  options.limits.maxDrainBytes = 16 * 1024;
  options.limits.lingerTimeout = std::chrono::milliseconds(300);
  std::uint16_t port = start(options);
  struct Case {
    std::string name;
    long bodyBytes;  // sent after the answer; -1: never
    bool reset;
  };
  const Case cases[] = {
      {"a small rest", 100, false},
      {"a rest past the bound (and the stream's window)", 4 * long{web::kHttp2StreamWindowBytes}, true},
      {"a body that never comes", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json report = h2Case(port, "body-after-answer /small " + std::to_string(c.bodyBytes));
    ASSERT_TRUE(report.contains("answers")) << report.dump();
    EXPECT_EQ(report["answers"]["1"]["status"], 200) << report.dump();
    EXPECT_EQ(report["answers"]["1"]["body"], "hello");
    EXPECT_EQ(report["resets"].contains("1"), c.reset) << report.dump();
    if (c.reset) {
      EXPECT_EQ(report["resets"].value("1", -1), 0) << report.dump();  // NO_ERROR
    }
    EXPECT_EQ(report["goaway"], nullptr) << report.dump();
  }
}

TEST_F(Http2Served, ABodyPastTheSharedBudgetIsAnswered503) {
  web::ServerOptions options = RunningServer::defaultOptions();
  options.limits.maxBufferedBodyBytes = 16 * 1024;
  std::uint16_t port = start(options);
  json report = h2Case(port, "post-large /echo " + std::to_string(web::kHttp2StreamWindowBytes));
  ASSERT_TRUE(report.contains("answers")) << report.dump();
  EXPECT_EQ(report["answers"]["1"]["status"], 503) << report.dump();
  EXPECT_EQ(report["answers"]["1"]["fields"].value("retry-after", ""), "5");
  // What it held went back: a small body fits again.
  json small = h2Case(port, "post /echo small");
  EXPECT_EQ(small["answers"]["1"]["body"], "got 5 small") << small.dump();
}

TEST_F(Http2Served, StreamsOfOneConnectionRunAtOnce) {
  std::uint16_t port = start();
  std::string args = "get";
  for (std::size_t i = 0; i < kRendezvous; ++i) args += " /meet";
  args += " /small";
  json report = h2Case(port, args);
  ASSERT_TRUE(report.contains("answers")) << report.dump();
  ASSERT_EQ(report["answers"].size(), kRendezvous + 1) << report.dump();
  for (const auto& [id, answer] : report["answers"].items()) {
    EXPECT_EQ(answer["status"], 200) << id;
  }
  EXPECT_EQ(report["answers"]["1"]["body"], "met 10");
}

TEST_F(Http2Served, NghttpGetsThePagesAndTheFile) {
  if (!haveProgram("command -v nghttp")) GTEST_SKIP() << "nghttp is not installed (nghttp2-client)";
  std::uint16_t port = start();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(runCommand("timeout 20 nghttp " + base + "/small"), "hello");
  std::string file = runCommand("timeout 20 nghttp " + base + "/static/large.bin");
  EXPECT_EQ(file.size(), kLargeBytes);
  EXPECT_TRUE(file == large_);
  // Several at once on one connection.
  std::string three =
      runCommand("timeout 20 nghttp " + base + "/small?1 " + base + "/small?2 " + base + "/small?3");
  EXPECT_EQ(three, "hellohellohello");
}

struct RefusalCase {
  std::string name;
  std::string args;
};

// RFC 9113 §8.2.2: a request with a field that is specific to one HTTP/1 connection is malformed, and its
// stream is reset with PROTOCOL_ERROR; so is a Host that names another authority than :authority.
TEST_F(Http2Served, ConnectionSpecificFieldsAreRefused) {
  std::uint16_t port = start();
  const std::vector<RefusalCase> cases = {
      {"connection", "field /small connection keep-alive"},
      {"keep_alive", "field /small keep-alive timeout=5"},
      {"transfer_encoding", "field /small transfer-encoding chunked"},
      {"upgrade", "field /small upgrade websocket"},
      {"te_other_than_trailers", "field /small te gzip"},
      {"host_not_authority", "field /small host elsewhere"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    json report = h2Case(port, c.args);
    EXPECT_EQ(report["resets"].value("1", -1), kProtocolError) << report.dump();
    EXPECT_EQ(report["answers"].size(), 0u) << report.dump();
  }
  // What is allowed still answers.
  json trailers = h2Case(port, "field /small te trailers");
  EXPECT_EQ(trailers["answers"]["1"]["status"], 200) << trailers.dump();
}

TEST_F(Http2Served, AHeaderListPastTheHeadLimitIsAnswered431) {
  web::ServerOptions options = RunningServer::defaultOptions();
  options.limits.maxHeaderBytes = 64 * 1024;
  std::uint16_t port = start(options);
  const std::vector<AnswerCase> cases = {
      {"within", "large-head /small 30000", 200, "hello", {}},
      {"one_large_field", "large-head /small 70000", 431, "", {}},
      // 90 KiB from about 3 KiB on the wire: one table entry named again and again.
      {"hpack_bomb", "hpack-bomb /small 30 3000", 431, "", {}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    json report = h2Case(port, c.args);
    EXPECT_EQ(report["answers"]["1"]["status"], c.status) << report.dump();
  }
}

struct FloodCase {
  std::string name;
  std::string args;
};

TEST_F(Http2Served, FloodsEndTheConnectionWithEnhanceYourCalm) {
  std::uint16_t port = start();
  const std::vector<FloodCase> cases = {
      {"rapid_reset", "rapid-reset /meet " + std::to_string(5 * web::kHttp2MaxResetsPerWindow)},
      {"ping", "ping-flood " + std::to_string(10 * web::kHttp2MaxControlFramesPerSecond)},
      {"settings", "settings-flood " + std::to_string(10 * web::kHttp2MaxControlFramesPerSecond)},
      {"empty_data", "empty-data-flood /echo " + std::to_string(10 * web::kHttp2MaxControlFramesPerSecond)},
      {"continuation", "continuation-flood " + std::to_string(2 * web::kHttp2MaxContinuations)},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    json report = h2Case(port, c.args);
    EXPECT_EQ(report["goaway"], kEnhanceYourCalm) << report.dump();
  }
  // The server goes on for everyone else.
  json after = h2Case(port, "get /small");
  EXPECT_EQ(after["answers"]["1"]["status"], 200) << after.dump();
}

TEST_F(Http2Served, StreamsPastTheConcurrencyLimitAreRefused) {
  std::uint16_t port = start();
  std::size_t streams = web::kHttp2MaxConcurrentStreams + 1;
  json report = h2Case(port, "open-streams /small " + std::to_string(streams));
  ASSERT_TRUE(report.contains("answers")) << report.dump();
  EXPECT_EQ(report["answers"].size(), web::kHttp2MaxConcurrentStreams) << report.dump();
  std::string last = std::to_string(2 * streams - 1);  // client streams are odd: 1, 3, ...
  EXPECT_EQ(report["resets"].value(last, -1), kRefusedStream) << report.dump();
  EXPECT_FALSE(report["answers"].contains(last));
}

TEST_F(Http2Served, ASlowReaderAndAnIdleClientAreCutOff) {
  web::ServerOptions options = RunningServer::defaultOptions();
  options.limits.writeInactivityTimeout = std::chrono::milliseconds(500);
  options.limits.headerTimeout = std::chrono::milliseconds(500);
  std::uint16_t port = start(options);
  // The client never opens its window after the first 64 KiB of a 1 MiB answer.
  json slow = h2Case(port, "slow-reader /static/large.bin");
  EXPECT_TRUE(slow["closed"]) << slow.dump();
  EXPECT_LT(slow["received"].get<std::size_t>(), kLargeBytes) << slow.dump();
  // A connection that never opens a stream (PINGs would not count) ends at the head's time.
  json idle = h2Case(port, "idle 10");
  EXPECT_TRUE(idle["closed"]) << idle.dump();
  EXPECT_LT(idle["seconds"].get<double>(), 9.0) << idle.dump();
}

TEST_F(Http2Served, AStopSendsGoawayAndLetsTheStreamInFlightFinish) {
  std::uint16_t port = start();
  std::string command =
      "/usr/bin/python3 " + clientScript() + " " + std::to_string(port) + " stop-while-busy /gate";
  FILE* client = ::popen(command.c_str(), "r");
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 500 && gate_.waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gate_.waiting(), 1u);
  server_->server().stop();
  // The client's waits are bounded, so this line comes.
  std::array<char, 256> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), client), nullptr);
  EXPECT_EQ(std::string(line.data()), "goaway\n");
  gate_.open();
  std::string rest;
  while (std::fgets(line.data(), line.size(), client) != nullptr) rest += line.data();
  ::pclose(client);
  json report = json::parse(rest, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << rest;
  EXPECT_EQ(report["goaway"], 0) << rest;
  EXPECT_EQ(report["answers"]["1"]["status"], 200) << rest;
  EXPECT_EQ(report["answers"]["1"]["body"], "passed") << rest;
}

}  // namespace
