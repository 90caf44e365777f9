#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "net/curl_library.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// The rest of a success's body is read, so that its connection can be reused, only when it is this short.
constexpr curl_off_t kMaxDrainedBody = 64 * 1024;
// Of a Retry-After value only this much is kept: a date or a number of seconds is far shorter.
constexpr std::size_t kMaxKeptRetryAfter = 64;
// Of a failure's body only this much is kept (it goes to the log); the rest is read and dropped, so a peer
// that answers an error with an endless body can't make the client's memory grow.
constexpr std::size_t kMaxKeptErrorBody = 16 * 1024;
// The longest sleep of the client's thread when nothing is due: a bound on how late a missed wake-up is seen.
constexpr std::chrono::milliseconds kLongestPoll{1'000};
// Of a general request's answer at most this many fields are kept, so a peer can't make them grow at will.
constexpr std::size_t kMaxKeptFields = 100;

using Options = std::variant<PostOptions, RequestOptions>;
using Done = std::variant<PostDone, AnswerDone>;

struct Request {
  std::string url;
  std::string body;
  Options options;
  Done done;
  Clock::time_point queuedAt;

  bool general() const { return std::holds_alternative<RequestOptions>(options); }
};

struct ListDeleter {
  const CurlApi* curl;
  void operator()(curl_slist* list) const noexcept { curl->slistFreeAll(list); }
};

struct Transfer {
  explicit Transfer(const CurlApi& api) : curl(&api), headers(nullptr, ListDeleter{&api}) {}

  const CurlApi* curl;
  Request request;
  CURL* easy = nullptr;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::string body;
  std::string retryAfter;
  char errorText[CURL_ERROR_SIZE] = {};
  bool accepted = false;  // a 200's head is in; its body is read only to reuse the connection
  bool reported = false;  // `done` has been called
  HttpAnswer answer;      // a general request's answer as it comes in
  bool tooLong = false;   // a general request's body passed its bound
  std::vector<Transfer*>* acceptedNow = nullptr;
};

long statusOf(const Transfer& transfer) {
  long status = 0;
  transfer.curl->easyGetinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The value of a "Retry-After:" header line (name in any case), or nothing for another line.
std::optional<std::string_view> retryAfterValue(std::string_view line) {
  constexpr std::string_view kName = "retry-after:";
  if (line.size() < kName.size()) return std::nullopt;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (c != kName[i]) return std::nullopt;
  }
  std::string_view value = line.substr(kName.size());
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value.substr(0, kMaxKeptRetryAfter);
}

// At the blank line that ends a 200's head the success is known. A short body is still read (and dropped) so
// that the connection stays usable; a long or unknown one ends the transfer. Interim 1xx answers pass; a
// proxy's CONNECT answer never gets here (its headers are suppressed).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) transfer->retryAfter.clear();  // each answer's head, interim ones too
  if (std::optional<std::string_view> value = retryAfterValue(line)) transfer->retryAfter = *value;
  if ((line == "\r\n" || line == "\n") && statusOf(*transfer) == 200) {
    transfer->accepted = true;
    transfer->acceptedNow->push_back(transfer);
    curl_off_t length = -1;
    transfer->curl->easyGetinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0 || length > kMaxDrainedBody) return 0;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->accepted) return size * count;
  if (statusOf(*transfer) == 200) {  // a 200 whose head never ended in a blank line of its own
    transfer->accepted = true;
    transfer->acceptedNow->push_back(transfer);
    return 0;
  }
  std::size_t room = kMaxKeptErrorBody - std::min(transfer->body.size(), kMaxKeptErrorBody);
  transfer->body.append(data, std::min(room, size * count));
  return size * count;
}

// A general request keeps the fields of the last head only: an interim 1xx answer's are dropped when the
// next status line comes.
size_t onGeneralHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer->answer.headers.clear();
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || transfer->answer.headers.size() >= kMaxKeptFields)
    return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->answer.headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

size_t onGeneralBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto& options = std::get<RequestOptions>(transfer->request.options);
  if (size * count > options.maxBody - transfer->answer.body.size()) {
    transfer->tooLong = true;
    transfer->answer.body.clear();
    return 0;  // ends the transfer
  }
  transfer->answer.body.append(data, size * count);
  return size * count;
}

// The extra roots go into the store libcurl set up with the system's, so both are trusted.
CURLcode addRoots(CURL*, void* sslContext, void* user) {
  const auto* transfer = static_cast<const Transfer*>(user);
  const auto& file = std::get<RequestOptions>(transfer->request.options).caRootsFile;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return std::nullopt;
}

struct HttpClient::State {
  State(ClientLimits l, std::string name) : limits(l), library(std::move(name)) {}

  void run();
  bool awaitFirstRequest();
  std::expected<void, std::string> setUp();
  void refuseEverything(const std::string& why);
  void wakeLocked();
  void takeInbox();
  void startWaiting(Clock::time_point now);
  void start(Request& request);
  void collectFinished();
  void startGeneral(Transfer& transfer, const RequestOptions& options);
  void finishGeneral(std::list<Transfer>::iterator transfer, CURLcode code);
  void finish(std::list<Transfer>::iterator transfer, PostResult result);
  void reportAccepted();
  void cutOffEverything(const std::string& reason);
  std::chrono::milliseconds pollTimeout(Clock::time_point now) const;
  static void fail(Request& request, PostError error) {
    std::visit([&](auto& done) { done(std::unexpected(std::move(error))); }, request.done);
  }

  const ClientLimits limits;
  const std::string library;  // loaded by the client's thread when the first request comes
  // Set by the client's thread before `ready`; afterwards read-only.
  const CurlApi* curl = nullptr;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;

  mutable std::mutex mutex;
  bool ready = false;                           // guarded by mutex: multi is there and takes wake-ups
  std::condition_variable changed;              // wakes the thread while it has no multi handle to wait on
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

HttpClient::HttpClient(ClientLimits limits, std::string library)
    : state_(std::make_unique<State>(limits, std::move(library))) {
  // Started here rather than by the first post(), which may come from an event loop.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

HttpClient::~HttpClient() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.wakeLocked();
  }
  s.thread.join();
  if (s.multi) s.curl->multiCleanup(s.multi);
  if (s.share) s.curl->shareCleanup(s.share);
}

void HttpClient::post(std::string url, std::string body, PostOptions options, PostDone done) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.inbox.push_back(
      Request{std::move(url), std::move(body), std::move(options), std::move(done), Clock::now()});
  s.wakeLocked();
}

void HttpClient::request(std::string url, std::string body, RequestOptions options, AnswerDone done) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.inbox.push_back(
      Request{std::move(url), std::move(body), std::move(options), std::move(done), Clock::now()});
  s.wakeLocked();
}

void HttpClient::cutOffAt(Clock::time_point deadline, std::string reason) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.cutOffTime || deadline < *s.cutOffTime) s.cutOffTime = deadline;
  s.cutOffReason = std::move(reason);
  s.wakeLocked();
}

void HttpClient::State::wakeLocked() {
  // Before `ready` the thread waits on `changed`, or is setting up and looks at the inbox once it is done.
  if (ready) curl->multiWakeup(multi);
  changed.notify_one();
}

std::expected<void, std::string> HttpClient::State::setUp() {
  auto loaded = loadCurl(library);
  if (!loaded) return std::unexpected(loaded.error());
  curl = *loaded;
  multi = curl->multiInit();
  share = curl->shareInit();
  if (multi == nullptr || share == nullptr)
    return std::unexpected("could not create the HTTP client's handles");
  long most = static_cast<long>(std::max<std::size_t>(limits.maxTransfers, 1));
  curl->multiSetopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
  curl->multiSetopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
  curl->multiSetopt(multi, CURLMOPT_MAXCONNECTS, most);
  // One thread uses the share, so it needs no lock functions: TLS sessions and name lookups are kept across
  // transfers; the multi handle keeps the connections themselves.
  curl->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  std::lock_guard lock(mutex);
  ready = true;
  // The wait to start counts from here: loading the library is no wait for a free connection.
  for (Request& request : inbox) request.queuedAt = Clock::now();
  return {};
}

// Without a usable library every request fails at once with the reason (or as cut off, once a stop has
// begun), still on this thread, as a send that could not start would.
void HttpClient::State::refuseEverything(const std::string& why) {
  for (;;) {
    std::vector<Request> arrived;
    bool stop = false;
    std::optional<std::string> cutReason;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return stopping || !inbox.empty(); });
      arrived.swap(inbox);
      stop = stopping;
      if (stop || (cutOffTime && Clock::now() >= *cutOffTime)) cutReason = cutOffReason;
    }
    for (Request& request : arrived) fail(request, cutReason ? PostError{*cutReason, true} : PostError{why});
    if (stop) return;
  }
}

// Nothing is loaded until there is something to send; false when the client stops first.
bool HttpClient::State::awaitFirstRequest() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [this] { return stopping || !inbox.empty(); });
  return !stopping;
}

void HttpClient::State::run() {
  // On a stop refuseEverything gives each request the stop's reason, so this text is never seen.
  if (!awaitFirstRequest()) return refuseEverything("stopped before the first request");
  if (auto usable = setUp(); !usable) return refuseEverything(usable.error());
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
    curl->multiPerform(multi, &stillRunning);
    reportAccepted();
    collectFinished();
    startWaiting(Clock::now());
    curl->multiPoll(multi, nullptr, 0, static_cast<int>(pollTimeout(Clock::now()).count()), nullptr);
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
  Transfer& transfer = running.emplace_back(*curl);
  transfer.request = std::move(request);
  transfer.acceptedNow = &acceptedNow;
  auto giveUp = [&](std::string why) {
    Request failed = std::move(transfer.request);
    if (transfer.easy) curl->easyCleanup(transfer.easy);
    running.pop_back();
    fail(failed, {std::move(why)});
  };
  transfer.easy = curl->easyInit();
  if (!transfer.easy) {
    giveUp("could not create an HTTP client handle");
    return;
  }

  std::vector<std::string> lines;
  if (const auto* general = std::get_if<RequestOptions>(&transfer.request.options))
    lines = general->headers;
  else
    lines.push_back("Content-Type: " + std::get<PostOptions>(transfer.request.options).contentType);
  lines.push_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* grown = curl->slistAppend(transfer.headers.get(), line.c_str());
    if (grown == nullptr) {
      giveUp("out of memory");
      return;
    }
    transfer.headers.release();
    transfer.headers.reset(grown);
  }

  CURL* easy = transfer.easy;
  const Request& r = transfer.request;
  const RequestOptions* general = std::get_if<RequestOptions>(&r.options);
  const PostOptions* postOnly = std::get_if<PostOptions>(&r.options);
  const std::string& proxy = general ? general->proxy : postOnly->proxy;
  auto timeout = general ? general->timeout : postOnly->timeout;
  auto connectTimeout = general ? general->connectTimeout : postOnly->connectTimeout;
  curl->easySetopt(easy, CURLOPT_PRIVATE, &transfer);
  curl->easySetopt(easy, CURLOPT_SHARE, share);
  curl->easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl->easySetopt(easy, CURLOPT_VERBOSE, 0L);  // the request line carries secrets
  curl->easySetopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
  curl->easySetopt(easy, CURLOPT_URL, r.url.c_str());
  curl->easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easySetopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl->easySetopt(easy, CURLOPT_NOPROXY, "");  // the bypass list was applied when the proxy was chosen
  curl->easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl->easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl->easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  curl->easySetopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
  if (general) {
    startGeneral(transfer, *general);
    return;
  }
  if (postOnly->freshConnection) {
    curl->easySetopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl->easySetopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl->easySetopt(easy, CURLOPT_POST, 1L);
  curl->easySetopt(easy, CURLOPT_POSTFIELDS, r.body.data());
  curl->easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl->easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl->easySetopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl->easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl->easySetopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (curl->multiAddHandle(multi, easy) != CURLM_OK) giveUp("could not start the transfer");
}

void HttpClient::State::startGeneral(Transfer& transfer, const RequestOptions& options) {
  CURL* easy = transfer.easy;
  const Request& r = transfer.request;
  switch (options.method) {
    case Method::Get:
      curl->easySetopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      curl->easySetopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      curl->easySetopt(easy, CURLOPT_POST, 1L);
      curl->easySetopt(easy, CURLOPT_POSTFIELDS, r.body.data());
      curl->easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      break;
  }
  if (!options.caRootsFile.empty()) {
    curl->easySetopt(easy, CURLOPT_SSL_CTX_FUNCTION, addRoots);
    curl->easySetopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
  }
  curl->easySetopt(easy, CURLOPT_HEADERFUNCTION, onGeneralHeader);
  curl->easySetopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl->easySetopt(easy, CURLOPT_WRITEFUNCTION, onGeneralBody);
  curl->easySetopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (curl->multiAddHandle(multi, easy) != CURLM_OK) {
    curl->easyCleanup(easy);
    Request failed = std::move(transfer.request);
    running.pop_back();
    fail(failed, {"could not start the transfer"});
  }
}

void HttpClient::State::reportAccepted() {
  std::vector<Transfer*> accepted;
  accepted.swap(acceptedNow);
  for (Transfer* transfer : accepted) {
    if (transfer->reported) continue;
    transfer->reported = true;
    std::get<PostDone>(transfer->request.done)(PostAnswer{200, {}});
  }
}

void HttpClient::State::collectFinished() {
  int queued = 0;
  while (CURLMsg* message = curl->multiInfoRead(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl->easyGetinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode code = message->data.result;
    auto found =
        std::find_if(running.begin(), running.end(), [&](const Transfer& t) { return &t == transfer; });
    if (found == running.end()) continue;
    if (transfer->request.general()) {
      finishGeneral(found, code);
      continue;
    }
    if (transfer->accepted || code == CURLE_OK) {
      long status = transfer->accepted ? 200 : statusOf(*transfer);
      finish(found, PostAnswer{status, status == 200 ? std::string() : std::move(transfer->body),
                               std::move(transfer->retryAfter)});
    } else {
      std::string text = transfer->errorText[0] != '\0' ? transfer->errorText : curl->easyStrerror(code);
      finish(found, std::unexpected(PostError{std::move(text)}));
    }
  }
}

void HttpClient::State::finish(std::list<Transfer>::iterator transfer, PostResult result) {
  curl->multiRemoveHandle(multi, transfer->easy);
  curl->easyCleanup(transfer->easy);
  bool reported = transfer->reported;
  Request request = std::move(transfer->request);
  running.erase(transfer);
  if (reported) return;
  if (request.general()) {
    if (result) return;  // a general request is finished by finishGeneral alone
    fail(request, std::move(result.error()));
    return;
  }
  std::get<PostDone>(request.done)(std::move(result));
}

void HttpClient::State::finishGeneral(std::list<Transfer>::iterator transfer, CURLcode code) {
  AnswerResult result;
  if (code == CURLE_OK) {
    transfer->answer.status = statusOf(*transfer);
    result = std::move(transfer->answer);
  } else if (transfer->tooLong) {
    result = std::unexpected(
        PostError{"the answer's body is longer than " +
                  std::to_string(std::get<RequestOptions>(transfer->request.options).maxBody) + " bytes"});
  } else {
    std::string text = transfer->errorText[0] != '\0' ? transfer->errorText : curl->easyStrerror(code);
    result = std::unexpected(PostError{std::move(text)});
  }
  curl->multiRemoveHandle(multi, transfer->easy);
  curl->easyCleanup(transfer->easy);
  Request request = std::move(transfer->request);
  running.erase(transfer);
  std::get<AnswerDone>(request.done)(std::move(result));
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
  curl->multiTimeout(multi, &curlWants);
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
