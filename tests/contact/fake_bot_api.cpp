/*
 * Runs a small HTTP server on loopback sockets: one thread accepts, and each connection gets a
 * thread that reads one request, picks an answer, records the request and replies. The test's
 * thread and the connection threads share the answers, the records and the chat state under one
 * mutex, with a condition variable announcing new requests and the release. Blocking waits on
 * sockets are cut into short polls so that each loop sees the stop flag soon after the destructor
 * sets it.
 */
#include "fake_bot_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace contacttest {
namespace {

// Bounds how long a loop can go without looking at stop_, and so how long the destructor waits for
// an idle thread.
constexpr int kPollMillis = 20;

// The casts matter because std::tolower is undefined for negative values, which a plain char can
// hold.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads it
// back into `port`. The caller owns the returned descriptor.
int boundLoopbackSocket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// False means nothing came within one poll interval. A peer's hang-up also counts as readable, so
// the recv that follows is what tells data from a closed connection.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, kPollMillis) > 0;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return instead of a SIGPIPE that would end the test process.
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The Content-Length of a request head, or 0 when it has none.
std::size_t contentLength(std::string_view head) {
  // The leading CRLF ties the match to the start of a header line, so the same words inside a
  // value don't count.
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t i = 0; i + kName.size() <= head.size(); ++i)
    if (sameIgnoringCase(head.substr(i, kName.size()), kName))
      return std::strtoul(std::string(head.substr(i + kName.size())).c_str(), nullptr, 10);
  return 0;
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers)
    if (sameIgnoringCase(fieldName, name)) return value;
  return "";
}

FakeBotApi::FakeBotApi(FakeAnswer answer) : answer_(std::move(answer)) {
  listener_ = boundLoopbackSocket(port_);
  // Listening before the thread starts means a client may connect as soon as the constructor
  // returns; the connection queues until it is accepted.
  if (listen(listener_, 256) != 0) throw std::runtime_error("listen");
  thread_ = std::thread([this] { serve(); });
}

FakeBotApi::~FakeBotApi() {
  stop_ = true;
  // The accepting thread must end first, since it is the one that appends to connections_. After
  // that the list is stable and can be joined.
  thread_.join();
  for (std::thread& connection : connections_) connection.join();
  close(listener_);
}

std::string FakeBotApi::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> FakeBotApi::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeBotApi::setAnswer(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakeBotApi::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool FakeBotApi::waitForRequests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Counts requests since construction, not since the previous call, so a second wait needs the
  // running total.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
}

void FakeBotApi::limitEachChatTo(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  chatInterval_ = interval;
}

void FakeBotApi::answerNext(std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  next_.insert(next_.end(), answers.begin(), answers.end());
}

std::vector<ChatMessage> FakeBotApi::chat() const {
  std::lock_guard lock(mutex_);
  return chat_;
}

std::vector<std::chrono::steady_clock::time_point> FakeBotApi::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

FakeAnswer FakeBotApi::answerLocked(const ReceivedRequest& request,
                                    std::chrono::steady_clock::time_point now) {
  // With exceptions off, a body that isn't JSON parses to a discarded value, which fails
  // is_object() and so isn't a message.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  bool message = request.target.ends_with("/sendMessage") && body.is_object() && body.contains("chat_id") &&
                 body["chat_id"].is_string() && body.contains("text") && body["text"].is_string();
  std::string chatId = message ? body["chat_id"].get<std::string>() : "";
  FakeAnswer answer = answer_;
  // A queued answer is used up by whichever request comes next, message or not, and bypasses the
  // chat limit.
  if (!next_.empty()) {
    answer = next_.front();
    next_.pop_front();
  } else if (auto last = lastTaken_.find(chatId); message && chatInterval_.count() > 0 &&
                                                  last != lastTaken_.end() &&
                                                  now - last->second < chatInterval_) {
    // Rounds up so that a client waiting the stated time isn't early: with a 1500 ms interval and
    // a message 200 ms after the last, 1300 ms are left and the answer says 2.
    auto left = std::chrono::ceil<std::chrono::seconds>(chatInterval_ - (now - last->second));
    long seconds = std::max<long>(1, static_cast<long>(left.count()));
    answer =
        FakeAnswer{.status = 429,
                   .body = R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after )" +
                           std::to_string(seconds) + R"(","parameters":{"retry_after":)" +
                           std::to_string(seconds) + "}}"};
  }
  // Only a message answered in full with 200 restarts the chat's interval; a refused one leaves
  // the earlier time standing, so retries don't prolong the wait.
  if (message && answer.status == 200 && !answer.silent && !answer.stallAfterHead) {
    chat_.push_back({chatId, body["text"].get<std::string>()});
    lastTaken_[chatId] = now;
  }
  return answer;
}

void FakeBotApi::serve() {
  while (!stop_) {
    if (!readable(listener_)) continue;
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    connections_.emplace_back([this, connection] {
      serveOne(connection);
      close(connection);
    });
  }
}

void FakeBotApi::serveOne(int connection) {
  std::string data;
  std::size_t headEnd = std::string::npos;
  // Stays npos until the head is complete, then becomes the full request size: a head of 120 bytes
  // with Content-Length 30 gives 120 + 4 + 30 = 154.
  std::size_t wanted = std::string::npos;
  char buffer[4096];
  while (!stop_ && (wanted == std::string::npos || data.size() < wanted)) {
    if (!readable(connection)) continue;
    ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;  // the client gave up before the request was whole
    data.append(buffer, static_cast<std::size_t>(got));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos)
      wanted = headEnd + 4 + contentLength(std::string_view(data).substr(0, headEnd));
  }
  if (stop_) return;

  ReceivedRequest request;
  std::string_view head = std::string_view(data).substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t space = requestLine.find(' ');
  request.method = requestLine.substr(0, space);
  // The target lies between the first and last space: in "POST /x HTTP/1.1" these are at 4 and 7,
  // which leaves 2 characters.
  request.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
  while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  request.body = data.substr(headEnd + 4);

  FakeAnswer answer;
  {
    // Choosing the answer and recording the request under one lock keeps received_, arrivals_ and
    // chat_ in the same order.
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    answer = answerLocked(request, now);
    received_.push_back(request);
    arrivals_.push_back(now);
  }
  // Announced before any holding or stalling, so waitForRequests can see a request whose answer is
  // still withheld.
  changed_.notify_all();
  if (answer.held) {
    std::unique_lock lock(mutex_);
    while (!stop_ && !released_) changed_.wait_for(lock, std::chrono::milliseconds(kPollMillis));
  }
  if (answer.silent || answer.stallAfterHead) {
    if (answer.stallAfterHead)
      sendAll(connection, "HTTP/1.1 " + std::to_string(answer.status) +
                              " OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{");
    // Hold the connection until the client gives up.
    while (!stop_) {
      // Further bytes are read and dropped; only a close or an error ends the wait early.
      if (readable(connection) && recv(connection, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  sendAll(connection, "HTTP/1.1 " + std::to_string(answer.status) +
                          " Whatever\r\nContent-Type: application/json\r\n" + answer.headers +
                          "Content-Length: " + std::to_string(answer.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + answer.body);
}

std::string unreachableUrl() {
  int port = 0;
  int fd = boundLoopbackSocket(port);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace contacttest
