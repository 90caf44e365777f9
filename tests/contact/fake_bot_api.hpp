#pragma once
// A stand-in for the Bot API on 127.0.0.1: records each request it gets and gives a chosen answer.
// Serves each connection on a thread of its own, so calls that hang don't hold up the others.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace contacttest {

struct FakeAnswer {
  int status = 200;
  std::string body = R"({"ok":true})";
  bool silent = false;          // read the request and never answer
  bool stallAfterHead = false;  // announce a long body, send the head only, then stall
  bool held = false;            // answer only once release() has been called
  std::string headers = {};     // more header lines for the answer, each ending in CRLF
};

// A message a sendMessage request left in the chat: one answered with status 200.
struct ChatMessage {
  std::string chatId;
  std::string text;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (ASCII case ignored), or "" when there is none.
  std::string header(std::string_view name) const;
};

class FakeBotApi {
 public:
  explicit FakeBotApi(FakeAnswer answer = {});
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  std::vector<ReceivedRequest> received() const;
  void setAnswer(FakeAnswer answer);
  // Lets held answers go.
  void release();
  // Waits (a bounded time) until `count` requests have arrived; false when they didn't.
  bool waitForRequests(std::size_t count) const;

  // As Telegram limits a chat: a sendMessage less than `interval` after the last one the chat took gets 429
  // with the seconds left as "parameters.retry_after" (at least 1, as Telegram counts whole seconds).
  void limitEachChatTo(std::chrono::milliseconds interval);
  // The next requests get these answers, one each in order, before the limit and the usual answer apply.
  void answerNext(std::vector<FakeAnswer> answers);
  // The messages the chats took, in the order they arrived.
  std::vector<ChatMessage> chat() const;
  // When each request arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;

 private:
  void serve();
  void serveOne(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  // The answer to `request`, arrived at `now`, with the chat's messages brought up to date. Under mutex_.
  FakeAnswer answerLocked(const ReceivedRequest& request, std::chrono::steady_clock::time_point now);

  FakeAnswer answer_;                                                       // guarded by mutex_
  std::vector<ReceivedRequest> received_;                                   // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> arrivals_;             // guarded by mutex_
  std::deque<FakeAnswer> next_;                                             // guarded by mutex_
  std::chrono::milliseconds chatInterval_{0};                               // guarded by mutex_
  std::map<std::string, std::chrono::steady_clock::time_point> lastTaken_;  // guarded by mutex_
  std::vector<ChatMessage> chat_;                                           // guarded by mutex_
  bool released_ = false;                                                   // guarded by mutex_
  mutable std::condition_variable changed_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // the accepting thread's only, until it has ended
};

// A loopback address that refuses connections: a port that was just bound and released.
std::string unreachableUrl();

}  // namespace contacttest
