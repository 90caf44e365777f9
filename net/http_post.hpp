#pragma once
// One blocking HTTP POST through libcurl, with the proxy decided by the caller. curl_global_init must have
// run before the first call (main does it before starting any thread).

#include <chrono>
#include <expected>
#include <string>

namespace net {

struct PostOptions {
  std::string contentType;
  std::string
      proxy;  // "" to connect directly; the client's own reading of the proxy variables is switched off
  std::chrono::milliseconds timeout{0};         // the whole call
  std::chrono::milliseconds connectTimeout{0};  // connecting, TLS included
};

struct PostAnswer {
  long status = 0;
  std::string body;  // the whole body; left unread (empty) when the status is 200
};

// POSTs `body` to `url` and gives the final status and, unless it is 200, the whole body. Redirects are not
// followed; only http and https are spoken. The error carries the client's message text, which may hold the
// address. Thread-safe: each call has its own handle.
std::expected<PostAnswer, std::string> postBody(const std::string& url, const std::string& body,
                                                const PostOptions& options);

}  // namespace net
