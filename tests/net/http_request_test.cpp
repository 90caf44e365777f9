// The client's general request against a one-answer server on loopback: each method as sent, the final
// answer's fields and whole body, interim answers left out, and the bound on the body.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "net/http_client.hpp"

namespace net {
namespace {

using namespace std::chrono_literals;

// Takes one connection, reads one request (head and Content-Length body) and sends `answer` as it is.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // The request as received; complete once the answer came back.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    pollfd entry{listener_, POLLIN, 0};
    if (poll(&entry, 1, 10'000) <= 0) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
      std::size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = request_.find("Content-Length: ");
        std::size_t length = at < end ? std::strtoul(request_.c_str() + at + 16, nullptr, 10) : 0;
        if (request_.size() >= end + 4 + length) break;
      }
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 5'000) <= 0) break;
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
    }
    send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    pollfd readable{fd, POLLIN, 0};
    while (poll(&readable, 1, 2'000) > 0 && recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    close(fd);
  }

  std::string answer_;
  std::string request_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

AnswerResult requestAndWait(HttpClient& client, const std::string& url, std::string body,
                            RequestOptions options) {
  std::promise<AnswerResult> outcome;
  auto done = outcome.get_future();
  options.timeout = 10s;
  options.connectTimeout = 5s;
  client.request(url, std::move(body), std::move(options),
                 [&outcome](AnswerResult result) { outcome.set_value(std::move(result)); });
  return done.get();
}

TEST(HttpRequest, EachMethodIsSentAsAskedAndTheWholeAnswerComesBack) {
  struct Case {
    Method method;
    std::string body;
    std::string requestLine;
    std::string answer;
    long status;
    std::string answerBody;
  };
  const std::string fields = "Replay-Nonce:  abc-_ \r\nLocation: https://ca.example/acct/1\r\n";
  for (const Case& c : {
           Case{Method::Get, "", "GET /dir HTTP/1.1",
                "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5\r\n\r\nhello", 200, "hello"},
           Case{Method::Head, "", "HEAD /dir HTTP/1.1",
                "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5\r\n\r\n", 200, ""},
           Case{Method::Post, R"({"a":1})", "POST /dir HTTP/1.1",
                "HTTP/1.1 201 Created\r\n" + fields + "Content-Length: 2\r\n\r\n{}", 201, "{}"},
           // An error's body is kept whole: it is the CA's problem document.
           Case{Method::Post, "{}", "POST /dir HTTP/1.1",
                "HTTP/1.1 400 Bad Request\r\n" + fields + "Content-Length: 20\r\n\r\n" + std::string(20, 'p'),
                400, std::string(20, 'p')},
       }) {
    OneAnswerServer server(c.answer);
    HttpClient client;
    RequestOptions options;
    options.method = c.method;
    options.headers = {"Content-Type: application/jose+json"};
    AnswerResult result = requestAndWait(client, server.url(), c.body, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.answerBody);
    EXPECT_EQ(result->header("replay-nonce"), "abc-_");
    EXPECT_EQ(result->header("location"), "https://ca.example/acct/1");
    EXPECT_EQ(result->header("retry-after"), std::nullopt);
    EXPECT_TRUE(server.request().starts_with(c.requestLine + "\r\n")) << server.request();
    EXPECT_NE(server.request().find("\r\nContent-Type: application/jose+json\r\n"), std::string::npos);
    EXPECT_TRUE(server.request().ends_with("\r\n\r\n" + c.body));
  }
}

TEST(HttpRequest, AnInterimAnswersFieldsAreNotTheFinalOnes) {
  OneAnswerServer server(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 2\r\nContent-Length: "
      "2\r\n\r\nok");
  HttpClient client;
  AnswerResult result = requestAndWait(client, server.url(), "", {});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->header("x-interim"), std::nullopt);
  EXPECT_EQ(result->header("x-final"), "2");
}

TEST(HttpRequest, ABodyLongerThanItsBoundFailsTheCall) {
  OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, 'x'));
  HttpClient client;
  RequestOptions options;
  options.maxBody = 1000;
  AnswerResult result = requestAndWait(client, server.url(), "", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the answer's body is longer than 1000 bytes");
}

TEST(HttpRequest, ARootsFileThatCantBeReadFailsAnHttpsCall) {
  OneAnswerServer server("");  // the call ends before its handshake would start
  HttpClient client;
  RequestOptions options;
  options.caRootsFile = "/nonexistent/roots.pem";
  std::string url = server.url();
  url.replace(0, 4, "https");
  AnswerResult result = requestAndWait(client, url, "", options);
  ASSERT_FALSE(result);
  // libcurl's words: "error signaled by ssl ctx callback" (7.88).
  EXPECT_NE(result.error().message.find("callback"), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace net
