// Pipelined requests: the answers to one read go out together, in the order of the requests and with the
// same bytes as when each request comes alone, and none waits behind a handler that waits, a read, a refusal
// or a fault.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/await_callback.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "web/files/file_server.hpp"
#include "web/server/http_server.hpp"
#include "web/server/limits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::RawClient;
using testsupport::RunningServer;
using testsupport::textAnswer;

// `size` bytes that differ from one offset to the next, so a byte out of place shows.
std::string patterned(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + seed * 13 + i / 251) % 26);
  return bytes;
}

// One request of a burst, and whether its answer has no body (a HEAD).
struct Step {
  std::string bytes;
  bool head = false;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The answer as compared: the Date value may change between two answers, nothing else may.
std::string comparable(const Answer& answer) {
  std::string head = answer.head;
  std::size_t at = head.find("\r\nDate: ");
  if (at != std::string::npos) {
    std::size_t end = head.find("\r\n", at + 2);
    head.replace(at, end - at, "\r\nDate: -");
  }
  return head + "\r\n" + answer.body;
}

// Data segments the client's socket has received; a write of a few KiB on loopback is one segment.
std::uint32_t dataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_data_segs_in;
}

class PipelinedAnswers : public ::testing::Test {
 protected:
  PipelinedAnswers() {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "small.bin", std::ios::binary) << small_;  // sent from memory
    std::ofstream(dir_ / "large.bin", std::ios::binary) << large_;  // sent with sendfile
    router_.handle("/static/", web::fileServer("/static", dir_.string()));
    router_.handle("/text/", web::Handler::Immediate([](web::Request& r) {
                     return textAnswer(r.method + " " + r.path + " " + std::to_string(r.version));
                   }));
    router_.handle("/sized/", web::Handler::Immediate([](web::Request& r) {
                     std::size_t seed = std::stoul(r.path.substr(7));
                     return textAnswer(patterned(9000 + seed, seed));
                   }));
    router_.handle("/shared", web::Handler::Immediate([this](web::Request&) {
                     web::Response response;
                     response.sharedBody = shared_;
                     return response;
                   }));
    router_.handle("/echo", web::Handler::Waiting([](web::Request& r) -> base::Task<web::Response> {
                     auto body = co_await r.readBody(1024);
                     if (!body) co_return web::Response::text(413, body.error());
                     co_return textAnswer("got " + *body);
                   }));
    router_.handle("/wait", web::Handler::Waiting([this](web::Request&) -> base::Task<web::Response> {
                     // Work on another thread that ends only once the test lets it.
                     std::function<void(base::Report<bool>)> start = [this](base::Report<bool> report) {
                       std::lock_guard lock(helpersMutex_);
                       helpers_.emplace_back([this, report] {
                         for (int i = 0; i < 10'000 && !release_.load(); ++i)
                           std::this_thread::sleep_for(1ms);
                         report(true);
                       });
                     };
                     base::Task<bool> waiting = base::awaitCallback<bool>(std::move(start));
                     co_await waiting;
                     co_return textAnswer("waited");
                   }));
    router_.handle("/throw", web::Handler::Immediate([](web::Request&) -> web::Response {
                     throw std::runtime_error("handler broke");
                   }));
    server_.emplace(router_);
  }
  ~PipelinedAnswers() override {
    release_ = true;
    server_.reset();
    std::lock_guard lock(helpersMutex_);
    for (std::thread& helper : helpers_) helper.join();
    fs::remove_all(dir_);
  }

  std::uint16_t port() { return server_->port(); }

  // The answers to `steps` sent one at a time on one connection, each after the answer before it.
  std::vector<std::string> oneAtATime(const std::vector<Step>& steps) {
    RawClient client(port());
    std::vector<std::string> answers;
    for (const Step& step : steps) {
      if (!client.send(step.bytes)) break;
      auto answer = client.read(step.head);
      if (!answer) break;
      answers.push_back(comparable(*answer));
    }
    return answers;
  }

  const std::string small_ = patterned(5000, 1);
  const std::string large_ = patterned(200'000, 2);
  const std::shared_ptr<const std::string> shared_ = std::make_shared<const std::string>(patterned(3000, 3));
  fs::path dir_ = fs::temp_directory_path() / ("pipelined_answers_test_" + std::to_string(::getpid()));
  web::Router router_;
  std::optional<RunningServer> server_;
  std::atomic<bool> release_{false};
  std::mutex helpersMutex_;
  std::vector<std::thread> helpers_;
};

TEST_F(PipelinedAnswers, AMixedBurstGetsEveryAnswerInOrderAndByteForByte) {
  const std::vector<Step> steps = {
      {get("/text/a")},
      {get("/static/small.bin")},
      {"HEAD /static/small.bin HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {get("/nothing")},
      {get("/static/large.bin")},
      {"GET /static/small.bin HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 "
       "GMT\r\n\r\n"},
      {"GET /text/old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"HEAD /static/large.bin HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {get("/text/b")},
      {get("/shared")},
      {get("/wait")},  // answers before it must not wait for it
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {get("/static/small.bin")},
      {get("/text/last")},
  };
  const std::size_t beforeWait = 10;
  std::string burst;
  for (const Step& step : steps) burst += step.bytes;

  RawClient client(port());
  ASSERT_TRUE(client.send(burst));
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i == beforeWait) release_ = true;
    auto answer = client.read(steps[i].head);
    ASSERT_TRUE(answer) << "answer " << i;
    answers.push_back(comparable(*answer));
  }
  EXPECT_TRUE(client.rest().empty());

  std::vector<std::string> alone = oneAtATime(steps);
  ASSERT_EQ(alone.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(answers[i], alone[i]) << "answer " << i;
  EXPECT_NE(answers[1].find("\r\n\r\n" + small_), std::string::npos);
  EXPECT_NE(answers[4].find("\r\n\r\n" + large_), std::string::npos);
  EXPECT_EQ(answers[5].substr(0, 12), "HTTP/1.1 304");
  EXPECT_NE(answers[6].find("Connection: keep-alive"), std::string::npos);
  EXPECT_NE(answers[9].find("\r\n\r\n" + *shared_), std::string::npos);
}

// Each time the connection has to wait for the client, what it answered so far is out.
TEST_F(PipelinedAnswers, AnswersGoOutBeforeTheConnectionWaitsForMoreInput) {
  RawClient client(port());
  // The body hasn't come: the first answer may not wait for it.
  ASSERT_TRUE(client.send(get("/text/a") + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  auto first = client.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "GET /text/a 11");
  // The next head is cut short: the answer to the body may not wait for the rest of it.
  ASSERT_TRUE(client.send("hello" + get("/text/b") + "GET /text/c HTTP/1.1\r\nHo"));
  auto echoed = client.read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "got hello");
  auto second = client.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /text/b 11");
  // Asked to wait for a continue: the earlier answer comes, then the continue.
  ASSERT_TRUE(
      client.send("st: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                  "Expect: 100-continue\r\n\r\n"));
  auto third = client.read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "GET /text/c 11");
  auto carryOn = client.read();
  ASSERT_TRUE(carryOn);
  EXPECT_EQ(carryOn->status, 100);
  ASSERT_TRUE(client.send("ok"));
  auto last = client.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "got ok");
}

struct BurstEnd {
  std::string name;
  std::string lastRequest;
  int status;  // of its answer; 0: none, the connection just closes

  friend void PrintTo(const BurstEnd& end, std::ostream* out) { *out << end.name; }
};

class BurstEndTest : public PipelinedAnswers, public ::testing::WithParamInterface<BurstEnd> {};

// The answers before the request that ends the connection all come, then its own (if any), then the close.
TEST_P(BurstEndTest, EarlierAnswersComeBeforeTheClose) {
  testsupport::LogCapture log;
  RawClient client(port());
  ASSERT_TRUE(client.send(get("/text/a") + get("/static/small.bin") + get("/text/b") +
                          GetParam().lastRequest + get("/text/never")));
  for (std::string expected : {std::string("GET /text/a 11"), small_, std::string("GET /text/b 11")}) {
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, expected);
  }
  if (GetParam().status != 0) {
    auto last = client.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, GetParam().status);
    EXPECT_EQ(last->field("connection"), "close");
  }
  EXPECT_TRUE(client.closedWithin());
  EXPECT_TRUE(client.rest().empty()) << client.rest();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BurstEndTest,
    ::testing::Values(BurstEnd{"MalformedHead", "GET  /bad HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                      BurstEnd{"UnsplittableTarget", get("/text/%zz"), 400},
                      BurstEnd{"ConnectionClose",
                               "GET /text/c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
                      BurstEnd{"HandlerFault", get("/throw"), 0}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Past the bytes or the count of answers that may be held back, answers go out and the rest are held anew.
TEST_F(PipelinedAnswers, ABurstPastTheHeldBoundsIsAnsweredInFull) {
  struct Burst {
    std::size_t count;
    std::string target;  // the answer's body tells its index apart
  };
  for (const Burst& burst : {Burst{3 * web::kHeldOutputBytes / 9000 + 3, "/sized/"},
                             Burst{3 * web::kMaxHeldAnswers + 3, "/text/"}}) {
    SCOPED_TRACE(burst.target);
    std::string bytes;
    for (std::size_t i = 0; i < burst.count; ++i) bytes += get(burst.target + std::to_string(i));
    RawClient client(port());
    ASSERT_TRUE(client.send(bytes));
    for (std::size_t i = 0; i < burst.count; ++i) {
      auto answer = client.read();
      ASSERT_TRUE(answer) << i;
      EXPECT_EQ(answer->body,
                burst.target == "/sized/" ? patterned(9000 + i, i) : "GET /text/" + std::to_string(i) + " 11")
          << i;
    }
  }
}

// Each answer that needs no wait ends its exchange at once; a long run of them must not nest the next
// exchange a stack frame deeper each time, whatever the optimiser does.
TEST_F(PipelinedAnswers, ThousandsOfRequestsInOneWriteAreAllAnswered) {
  constexpr std::size_t kRequests = 100'000;
  std::string bytes;
  for (std::size_t i = 0; i < kRequests; ++i) bytes += get("/text/" + std::to_string(i));
  RawClient client(port());
  // Sent from a thread of its own: the answers fill the socket buffers while the requests still go out.
  std::thread sender([&] { client.send(bytes); });
  std::size_t answered = 0;
  for (; answered < kRequests; ++answered) {
    auto answer = client.read();
    if (!answer || answer->body != "GET /text/" + std::to_string(answered) + " 11") break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST_F(PipelinedAnswers, TheAnswersToOneReadShareOneWrite) {
  constexpr int kRequests = 20;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += get("/text/" + std::to_string(i));
  RawClient client(port());
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < kRequests; ++i) {
    auto answer = client.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "GET /text/" + std::to_string(i) + " 11");
  }
  // Written one by one, the answers would arrive in about as many segments as there are answers.
  std::uint32_t segments = dataSegmentsIn(client.fd());
  ASSERT_GE(segments, 1u);
  EXPECT_LE(segments, 2u);
}

}  // namespace
