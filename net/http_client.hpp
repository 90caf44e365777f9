#pragma once
// The outgoing HTTP client: many POSTs at once on one thread of its own (libcurl's multi interface), with
// connections and TLS sessions reused, a bound on how many run and on how long one may wait to start, and a
// cut-off for an orderly stop. libcurl is loaded (see curl_library.hpp) on that thread when the first request
// comes, so a process that never sends one never maps it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// The libcurl the client loads: the name the dynamic linker knows it by (Debian's libcurl4 package).
inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";

struct PostOptions {
  std::string contentType;
  std::string proxy;  // "" to connect directly; the client's own reading of the proxy variables is off
  std::chrono::milliseconds timeout{0};         // the whole call, from its start
  std::chrono::milliseconds connectTimeout{0};  // connecting, TLS included
  // A connection of its own, closed after the answer. libcurl sends a request again, unasked, when a
  // reused connection closes before the answer, even after the whole request went out; for a call that
  // must not happen twice (a message to a chat) a fresh connection is never a reused one, so it never is.
  bool freshConnection = false;
};

struct PostAnswer {
  long status = 0;
  std::string body;  // the body's first 16 KiB; left unread (empty) when the status is 200
  std::string retryAfter =
      {};  // the final answer's Retry-After value, trimmed (its first 64 bytes); "" for none
};

struct PostError {
  std::string message;  // the client's message text, which may hold the address
  bool cutOff = false;  // ended by cutOffAt or by the client's end; `message` is then the reason given
};

using PostResult = std::expected<PostAnswer, PostError>;
using PostDone = std::function<void(PostResult)>;

enum class Method { Get, Head, Post };

// A request of any method, for a protocol that reads the answer's fields and whole body (post() is for
// calls that only need to know whether they were taken).
struct RequestOptions {
  Method method = Method::Get;
  std::vector<std::string> headers;  // "Name: value" lines sent as they are
  std::string proxy;                 // as in PostOptions
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // An answer whose body is longer than this fails the call: nothing of it is kept.
  std::size_t maxBody = 64 * 1024;
  // A PEM file of roots trusted for https besides the system's; "" for the system's alone.
  std::string caRootsFile;
};

struct HttpAnswer {
  long status = 0;
  // The final answer's fields in their order, names in lower case, values trimmed; at most 100 of them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first field named `lowerName`, if there is one.
  std::optional<std::string> header(std::string_view lowerName) const;
};

using AnswerResult = std::expected<HttpAnswer, PostError>;
using AnswerDone = std::function<void(AnswerResult)>;

struct ClientLimits {
  // Transfers running at once; more wait for a free one.
  std::size_t maxTransfers = 64;
  // Requests waiting for a free transfer; beyond that a request is refused at once.
  std::size_t maxWaiting = 4096;
  // A request that could not start within this time is refused and never sent.
  std::chrono::milliseconds startWait{3'000};
};

class HttpClient {
 public:
  // `library` is the libcurl to load (tests name one that is missing).
  explicit HttpClient(ClientLimits limits = {}, std::string library = std::string(kCurlLibrary));
  // Ends every request still waiting or running (as cut off, with the reason of an earlier cutOffAt, else
  // "stopping"), each `done` called on the client's thread, and joins that thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` to `url`: the final status and, unless it is 200, the body (its first 16 KiB). A 200 is
  // reported as soon as its head is in (the rest of a short body is read afterwards only to reuse the
  // connection). Redirects are not followed; only http and https are spoken. `done` is called exactly once,
  // on the client's thread, never from within post(). When the library can't be loaded or set up, every
  // request fails with the reason. Thread-safe.
  void post(std::string url, std::string body, PostOptions options, PostDone done);

  // Sends `body` (POST only) to `url` with `options.method`: the final status, fields and whole body.
  // Redirects are not followed; only http and https are spoken. `done` is called exactly once, on the
  // client's thread, never from within request(), with the same limits, start wait and cut-off as post().
  // Thread-safe.
  void request(std::string url, std::string body, RequestOptions options, AnswerDone done);

  // From `deadline` on, every request still waiting or running ends as cut off with `reason`, and so does
  // every request posted afterwards. Thread-safe.
  void cutOffAt(std::chrono::steady_clock::time_point deadline, std::string reason);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace net
