/*
 * Sends one POST on a fresh libcurl easy handle and blocks until the answer is in or the transfer
 * fails. While curl_easy_perform runs, curl calls onHeader and onBody on the same thread, and both
 * work on one Transfer on the caller's stack. Either can end the transfer early, and
 * acceptedUnread then tells that deliberate stop from a real failure.
 */
#include "net/http_post.hpp"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace net {
namespace {

struct Transfer {
  // Borrowed from postBody, so that the callbacks can ask for the status; the unique_ptr there
  // frees it.
  CURL* handle = nullptr;
  std::string body;
  bool acceptedUnread = false;  // a 200 was received and the transfer was stopped before its body
};

long currentStatus(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// At the blank line that ends the headers of a 200, stops the transfer: the body of a success is never read.
// Interim 1xx answers pass; a proxy's CONNECT answer never gets here (its headers are suppressed).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // curl hands over one complete header line per call, so the end of the headers shows up as a
  // line holding nothing but its line ending.
  if ((line == "\r\n" || line == "\n") && currentStatus(transfer->handle) == 200) {
    transfer->acceptedUnread = true;
    // A count other than the one passed in makes curl abort the transfer.
    return 0;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (currentStatus(transfer->handle) == 200) {
    transfer->acceptedUnread = true;
    return 0;
  }
  // The body may come in several pieces, and they are not null-terminated, hence the append with
  // an explicit length.
  transfer->body.append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

}  // namespace

std::expected<PostAnswer, std::string> postBody(const std::string& url, const std::string& body,
                                                const PostOptions& options) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected("could not create an HTTP client handle");
  CURL* handle = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::string contentType = "Content-Type: " + options.contentType;
  // A header name with nothing after the colon removes that header: curl would otherwise add
  // "Expect: 100-continue" to larger bodies and wait for an interim answer.
  for (const char* line : {contentType.c_str(), "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    // On failure the old list is untouched and still owned by `headers`, which frees it on return.
    if (grown == nullptr) return std::unexpected("out of memory");
    // Appending to a non-empty list returns the same head, so ownership is given up first; reset()
    // alone would free the list it is about to hold.
    headers.release();
    headers.reset(grown);
  }

  Transfer transfer;
  transfer.handle = handle;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);  // the request line carries secrets
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, options.proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");  // the bypass list was applied when the proxy was chosen
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Zero, the default in PostOptions, means no limit here, while a zero connect timeout selects
  // curl's built-in one.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so `body` must outlive the transfer. The explicit
  // size lets a body with zero bytes in it go out whole.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

  CURLcode result = curl_easy_perform(handle);
  // This test must come before the one on `result`: a transfer stopped by a callback makes
  // curl_easy_perform return an error although the server answered 200.
  if (transfer.acceptedUnread) return PostAnswer{200, {}};
  if (result != CURLE_OK)
    return std::unexpected(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result));
  return PostAnswer{currentStatus(handle), std::move(transfer.body)};
}

}  // namespace net
