// The outgoing HTTP client against a keep-alive server on loopback: connections reused between calls, the
// bound on how long a request may wait to start, and the cut-off of a stop.

#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

// Answers every request 200 on a kept-alive connection, or (when `silent`) reads and never answers; counts
// the connections and the requests it got. Each connection has a thread of its own.
class KeepAliveServer {
 public:
  // `dropSecond`: the second request on a connection is read whole and the connection closed unanswered, as a
  // service that goes away mid-call.
  explicit KeepAliveServer(bool silent = false, bool dropSecond = false)
      : silent_(silent), dropSecond_(dropSecond) {
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. Listening starts before the thread does, so a client may connect as soon as the
    // constructor returns.
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~KeepAliveServer() {
    // The order matters: the acceptor is joined first because it alone adds to connections_, and
    // the listener is closed last because the acceptor polls it.
    stop_ = true;
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int connections() const { return connectionCount_.load(); }
  int requests() const { return requestCount_.load(); }

 private:
  static bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // The short wait bounds how long a thread can go without looking at stop_, so the destructor
    // isn't held up by an idle connection.
    return poll(&entry, 1, 20) > 0;
  }
  void acceptLoop() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connectionCount_;
      connections_.emplace_back([this, fd] {
        // Whichever way serve returns, the descriptor is closed here and nowhere else.
        serve(fd);
        close(fd);
      });
    }
  }
  void serve(int fd) {
    std::string data;
    int onThisConnection = 0;
    char buffer[4096];
    while (!stop_) {
      std::size_t headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::size_t lengthAt = data.find("Content-Length: ");
        // Without the header, find gives npos, which is not below headEnd, so the length is 0; a
        // match inside the body is ignored the same way. The 16 skips "Content-Length: " itself.
        std::size_t length = lengthAt < headEnd ? std::strtoul(data.c_str() + lengthAt + 16, nullptr, 10) : 0;
        // A head whose blank line starts at 100 with a body of 2 is complete at 106 bytes; until
        // then more is read.
        if (data.size() >= headEnd + 4 + length) {
          data.erase(0, headEnd + 4 + length);
          ++requestCount_;
          // The request is counted before the connection is dropped, so a client that sent it
          // again would show up as one request too many.
          if (dropSecond_ && ++onThisConnection == 2) return;
          if (!silent_) {
            std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
            // MSG_NOSIGNAL turns a write to a connection the client has closed into an error;
            // otherwise SIGPIPE would end the test program.
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          }
          // What is buffered is looked at again before polling, as a request already read into
          // `data` wouldn't make the socket readable.
          continue;
        }
      }
      if (!readable(fd)) continue;
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      // Zero is the client closing its end, a negative value an error; both end the connection.
      if (got <= 0) return;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }

  const bool silent_;
  const bool dropSecond_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connectionCount_{0};
  std::atomic<int> requestCount_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's only, until it has ended
};

PostOptions quick(std::chrono::milliseconds timeout = 5s) { return {"application/json", "", timeout, 2s}; }

// Posts and waits for the result.
PostResult postAndWait(HttpClient& client, const std::string& url, PostOptions options = quick()) {
  // The callback may refer to this local promise because get() keeps the function from returning
  // until a result is set. A callback that never came would block here for good.
  std::promise<PostResult> outcome;
  std::future<PostResult> done = outcome.get_future();
  client.post(url, "{}", std::move(options),
              [&outcome](PostResult result) { outcome.set_value(std::move(result)); });
  return done.get();
}

TEST(HttpClient, CallsOneAfterAnotherReuseOneConnection) {
  KeepAliveServer server;
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    PostResult result = postAndWait(client, server.url());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 200);
    // The reported success comes before the short body is read; let the transfer end before the next call.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 1);
}

// A call on a connection of its own is never sent twice: the service that closes a kept-alive connection
// after reading a request never sees that request again.
TEST(HttpClient, AFreshConnectionCallIsNeverResent) {
  // Were a connection reused, its second request would be read and dropped. Three answers over
  // three connections, with three requests counted, rule out both reuse and resending.
  KeepAliveServer server(false, true);
  HttpClient client;
  PostOptions options = quick();
  options.freshConnection = true;
  for (int i = 0; i < 3; ++i) {
    PostResult result = postAndWait(client, server.url(), options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 200);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClient, ARequestThatCannotStartInTimeIsRefusedAndNeverSent) {
  KeepAliveServer server(true);
  // The silent server keeps the single running call busy until its own 800 ms limit, so the two
  // behind it use up their 200 ms wait.
  HttpClient client({1, 16, 200ms});
  std::vector<std::future<PostResult>> results;
  std::vector<std::shared_ptr<std::promise<PostResult>>> outcomes;
  for (int i = 0; i < 3; ++i) {
    // Shared with the callback, which runs after this round of the loop has ended.
    auto outcome = std::make_shared<std::promise<PostResult>>();
    results.push_back(outcome->get_future());
    client.post(server.url(), "{}", quick(800ms),
                [outcome](PostResult result) { outcome->set_value(std::move(result)); });
  }
  auto began = std::chrono::steady_clock::now();
  for (int i = 1; i < 3; ++i) {
    // The refused calls are collected first, while the first one is still running; that is what
    // the time check below relies on.
    PostResult refused = results[i].get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no free connection within 200 ms");
    EXPECT_FALSE(refused.error().cutOff);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms);  // before the running call's own limit
  PostResult timedOut = results[0].get();
  ASSERT_FALSE(timedOut);
  // Leaves time for a refused request to reach the server if it were sent after all, now that the
  // running call has ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.requests(), 1);
}

TEST(HttpClient, ACutOffEndsWhatRunsAndWaitsAndWhatComesAfter) {
  KeepAliveServer server(true);
  // One call runs and the other waits. The 5 s wait and the 5 s call limit are both longer than
  // the 3 s allowed below, so only the cut-off can end them in time.
  HttpClient client({1, 16, 5s});
  std::vector<std::future<PostResult>> results;
  for (int i = 0; i < 2; ++i) {
    auto outcome = std::make_shared<std::promise<PostResult>>();
    results.push_back(outcome->get_future());
    client.post(server.url(), "{}", quick(),
                [outcome](PostResult result) { outcome->set_value(std::move(result)); });
  }
  client.cutOffAt(std::chrono::steady_clock::now() + 100ms, "server stopping");
  for (std::future<PostResult>& result : results) {
    ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
    PostResult ended = result.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().cutOff);
    EXPECT_EQ(ended.error().message, "server stopping");
  }
  // A request posted after the cut-off still gets its callback, with the same kind of error.
  PostResult late = postAndWait(client, server.url());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().cutOff);
}

TEST(HttpClient, ItsEndAnswersEveryRequestStillOpen) {
  KeepAliveServer server(true);
  // Declared outside the block because callbacks can still run while the client is being
  // destroyed.
  std::atomic<int> answered{0};
  {
    HttpClient client;
    for (int i = 0; i < 5; ++i)
      client.post(server.url(), "{}", quick(),
                  [&answered](PostResult result) { answered += !result && result.error().cutOff; });
    std::this_thread::sleep_for(100ms);
  }
  // Nothing waits here: all five answers must have been given by the time the client's destructor
  // returned.
  EXPECT_EQ(answered.load(), 5);
}

TEST(HttpClient, WithoutItsLibraryEveryRequestFailsWithTheReasonOnTheClientsThread) {
  KeepAliveServer server;
  // Construction succeeds without the library; the failure shows only in the result of each
  // request.
  HttpClient client({}, "libcurl-not-installed.so.4");
  for (int i = 0; i < 2; ++i) {
    std::promise<std::pair<PostResult, std::thread::id>> outcome;
    auto done = outcome.get_future();
    client.post(server.url(), "{}", quick(), [&outcome](PostResult result) {
      outcome.set_value({std::move(result), std::this_thread::get_id()});
    });
    // A bounded wait, so a callback that never comes fails the test where a plain get() would hang
    // it.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto [result, thread] = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("could not load libcurl-not-installed.so.4: ", 0), 0u)
        << result.error().message;
    EXPECT_FALSE(result.error().cutOff);
    EXPECT_NE(thread, std::this_thread::get_id());  // neither from within post() nor on the caller's thread
  }
  // A stop still reads as one.
  client.cutOffAt(std::chrono::steady_clock::now(), "server stopping");
  PostResult late = postAndWait(client, server.url());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().cutOff);
  EXPECT_EQ(late.error().message, "server stopping");
  // The server is there only to show that no request reached it.
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, AFailuresLongBodyIsKeptOnlyInPart) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 1);
  constexpr std::size_t kSent = 1024 * 1024;
  std::thread server([listener] {
    pollfd entry{listener, POLLIN, 0};
    // The limit lets the thread end, and the join below return, even when the client never
    // connects.
    if (poll(&entry, 1, 10'000) <= 0) return;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string answer = "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(kSent) + "\r\n\r\n";
    answer.append(kSent, 'x');
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Closing with unread request bytes can make the kernel reset the connection and lose part of
    // the answer. So only the sending side is shut, and the request is read until the client
    // closes or 5 s pass without data.
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    pollfd readable{fd, POLLIN, 0};
    while (poll(&readable, 1, 5'000) > 0 && recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    close(fd);
  });
  HttpClient client;
  PostResult result =
      postAndWait(client, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  server.join();
  close(listener);
  // An answer with status 500 is still a result; the error side is for calls that got no answer.
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 500);
  // Of the 1,048,576 bytes sent, the first 16,384 are kept, and the rest is dropped without
  // turning the call into a failure.
  EXPECT_EQ(result->body, std::string(16 * 1024, 'x'));
}

}  // namespace
}  // namespace net
