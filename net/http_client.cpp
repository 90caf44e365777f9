#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// The rest of a success's body is read, so that its connection can be reused, only when it is this short.
constexpr curl_off_t kMaxDrainedBody = 64 * 1024;
// Of a failure's body only this much is kept (it goes to the log); the rest is read and dropped, so a peer
// that answers an error with an endless body can't make the client's memory grow.
constexpr std::size_t kMaxKeptErrorBody = 16 * 1024;
// The longest sleep of the client's thread when nothing is due: a bound on how late a missed wake-up is seen.
constexpr std::chrono::milliseconds kLongestPoll{1'000};

struct Request {
  std::string url;
  std::string body;
  PostOptions options;
  PostDone done;
  Clock::time_point queuedAt;
};

struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Transfer {
  Request request;
  CURL* easy = nullptr;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {};
  bool accepted = false;  // a 200's head is in; its body is read only to reuse the connection
  bool reported = false;  // `done` has been called
  std::vector<Transfer*>* acceptedNow = nullptr;
};

long statusOf(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// At the blank line that ends a 200's head the success is known. A short body is still read (and dropped) so
// that the connection stays usable; a long or unknown one ends the transfer. Interim 1xx answers pass; a
// proxy's CONNECT answer never gets here (its headers are suppressed).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if ((line == "\r\n" || line == "\n") && statusOf(transfer->easy) == 200) {
    transfer->accepted = true;
    transfer->acceptedNow->push_back(transfer);
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0 || length > kMaxDrainedBody) return 0;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->accepted) return size * count;
  if (statusOf(transfer->easy) == 200) {  // a 200 whose head never ended in a blank line of its own
    transfer->accepted = true;
    transfer->acceptedNow->push_back(transfer);
    return 0;
  }
  std::size_t room = kMaxKeptErrorBody - std::min(transfer->body.size(), kMaxKeptErrorBody);
  transfer->body.append(data, std::min(room, size * count));
  return size * count;
}

}  // namespace

struct HttpClient::State {
  explicit State(ClientLimits l) : limits(l) {}

  void run();
  void takeInbox();
  void startWaiting(Clock::time_point now);
  void start(Request& request);
  void collectFinished();
  void finish(std::list<Transfer>::iterator transfer, PostResult result);
  void reportAccepted();
  void cutOffEverything(const std::string& reason);
  std::chrono::milliseconds pollTimeout(Clock::time_point now) const;
  static void fail(Request& request, PostError error) { request.done(std::unexpected(std::move(error))); }

  const ClientLimits limits;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;

  mutable std::mutex mutex;
  std::vector<Request> inbox;                   // guarded by mutex
  bool stopping = false;                        // guarded by mutex
  std::optional<Clock::time_point> cutOffTime;  // guarded by mutex
  std::string cutOffReason = "stopping";        // guarded by mutex

  // The client's thread only:
  std::deque<Request> waiting;
  std::list<Transfer> running;
  std::vector<Transfer*> acceptedNow;
  std::thread thread;
};

HttpClient::HttpClient(ClientLimits limits) : state_(std::make_unique<State>(limits)) {
  State& s = *state_;
  s.multi = curl_multi_init();
  s.share = curl_share_init();
  long most = static_cast<long>(std::max<std::size_t>(limits.maxTransfers, 1));
  curl_multi_setopt(s.multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
  curl_multi_setopt(s.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
  curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, most);
  // One thread uses the share, so it needs no lock functions: TLS sessions and name lookups are kept across
  // transfers; the multi handle keeps the connections themselves.
  curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  s.thread = std::thread([&s] { s.run(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  curl_multi_wakeup(state_->multi);
  state_->thread.join();
  curl_multi_cleanup(state_->multi);
  curl_share_cleanup(state_->share);
}

void HttpClient::post(std::string url, std::string body, PostOptions options, PostDone done) {
  {
    std::lock_guard lock(state_->mutex);
    state_->inbox.push_back(Request{std::move(url), std::move(body), std::move(options), std::move(done), Clock::now()});
  }
  curl_multi_wakeup(state_->multi);
}

void HttpClient::cutOffAt(Clock::time_point deadline, std::string reason) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cutOffTime || deadline < *state_->cutOffTime) state_->cutOffTime = deadline;
    state_->cutOffReason = std::move(reason);
  }
  curl_multi_wakeup(state_->multi);
}

void HttpClient::State::run() {
  for (;;) {
    Clock::time_point now = Clock::now();
    bool stop = false;
    std::optional<std::string> cutReason;
    {
      std::lock_guard lock(mutex);
      stop = stopping;
      if (stop || (cutOffTime && now >= *cutOffTime)) cutReason = cutOffReason;
    }
    takeInbox();
    if (cutReason) cutOffEverything(*cutReason);
    if (stop) return;

    startWaiting(now);
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    reportAccepted();
    collectFinished();
    startWaiting(Clock::now());
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(pollTimeout(Clock::now()).count()), nullptr);
  }
}

void HttpClient::State::takeInbox() {
  std::vector<Request> arrived;
  {
    std::lock_guard lock(mutex);
    arrived.swap(inbox);
  }
  for (Request& request : arrived) {
    if (waiting.size() >= limits.maxWaiting) {
      fail(request, {"too many requests waiting for a free connection"});
      continue;
    }
    waiting.push_back(std::move(request));
  }
}

void HttpClient::State::startWaiting(Clock::time_point now) {
  while (!waiting.empty() && now - waiting.front().queuedAt >= limits.startWait) {
    Request request = std::move(waiting.front());
    waiting.pop_front();
    fail(request, {"no free connection within " + std::to_string(limits.startWait.count()) + " ms"});
  }
  while (!waiting.empty() && running.size() < std::max<std::size_t>(limits.maxTransfers, 1)) {
    Request request = std::move(waiting.front());
    waiting.pop_front();
    start(request);
  }
}

void HttpClient::State::start(Request& request) {
  Transfer& transfer = running.emplace_back();
  transfer.request = std::move(request);
  transfer.acceptedNow = &acceptedNow;
  auto giveUp = [&](std::string why) {
    Request failed = std::move(transfer.request);
    if (transfer.easy) curl_easy_cleanup(transfer.easy);
    running.pop_back();
    fail(failed, {std::move(why)});
  };
  transfer.easy = curl_easy_init();
  if (!transfer.easy) {
    giveUp("could not create an HTTP client handle");
    return;
  }

  std::string contentType = "Content-Type: " + transfer.request.options.contentType;
  for (const char* line : {contentType.c_str(), "Expect:"}) {
    curl_slist* grown = curl_slist_append(transfer.headers.get(), line);
    if (grown == nullptr) {
      giveUp("out of memory");
      return;
    }
    transfer.headers.release();
    transfer.headers.reset(grown);
  }

  CURL* easy = transfer.easy;
  const Request& r = transfer.request;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);  // the request line carries secrets
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, r.options.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the bypass list was applied when the proxy was chosen
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.options.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.options.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) giveUp("could not start the transfer");
}

void HttpClient::State::reportAccepted() {
  std::vector<Transfer*> accepted;
  accepted.swap(acceptedNow);
  for (Transfer* transfer : accepted) {
    if (transfer->reported) continue;
    transfer->reported = true;
    transfer->request.done(PostAnswer{200, {}});
  }
}

void HttpClient::State::collectFinished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode code = message->data.result;
    auto found = std::find_if(running.begin(), running.end(), [&](const Transfer& t) { return &t == transfer; });
    if (found == running.end()) continue;
    if (transfer->accepted || code == CURLE_OK) {
      long status = transfer->accepted ? 200 : statusOf(transfer->easy);
      finish(found, PostAnswer{status, status == 200 ? std::string() : std::move(transfer->body)});
    } else {
      std::string text = transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(code);
      finish(found, std::unexpected(PostError{std::move(text)}));
    }
  }
}

void HttpClient::State::finish(std::list<Transfer>::iterator transfer, PostResult result) {
  curl_multi_remove_handle(multi, transfer->easy);
  curl_easy_cleanup(transfer->easy);
  bool reported = transfer->reported;
  Request request = std::move(transfer->request);
  running.erase(transfer);
  if (!reported) request.done(std::move(result));
}

void HttpClient::State::cutOffEverything(const std::string& reason) {
  while (!running.empty()) finish(running.begin(), std::unexpected(PostError{reason, true}));
  while (!waiting.empty()) {
    Request request = std::move(waiting.front());
    waiting.pop_front();
    fail(request, {reason, true});
  }
}

std::chrono::milliseconds HttpClient::State::pollTimeout(Clock::time_point now) const {
  long curlWants = -1;
  curl_multi_timeout(multi, &curlWants);
  std::chrono::milliseconds timeout = curlWants < 0 ? kLongestPoll : std::chrono::milliseconds(curlWants);
  auto until = [&](Clock::time_point due) {
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(due - now, Clock::duration::zero()));
  };
  if (!waiting.empty()) timeout = std::min(timeout, until(waiting.front().queuedAt + limits.startWait));
  {
    std::lock_guard lock(mutex);
    if (cutOffTime && *cutOffTime > now) timeout = std::min(timeout, until(*cutOffTime));
  }
  return std::clamp(timeout, std::chrono::milliseconds(0), kLongestPoll);
}

}  // namespace net
