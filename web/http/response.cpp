#include "web/http/response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace web {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // Lets go of the old descriptor first, since overwriting fd_ would leak it; the self-check
    // keeps reset() from dropping the very descriptor being moved.
    reset();
    fd_ = std::exchange(other.fd_, -1);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

FileHandle::~FileHandle() { reset(); }

void FileHandle::reset() noexcept {
  // With a keeper, fd_ is not this handle's to close: others may still read through it.
  if (keeper_) {
    keeper_.reset();
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

int FileHandle::release() noexcept {
  if (fd_ < 0) return -1;
  // Duplicates before the keeper goes, because dropping its last owner may close fd_.
  int fd = keeper_ ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : fd_;
  keeper_.reset();
  fd_ = -1;
  return fd;
}

std::uint64_t FileBody::size() const noexcept {
  std::uint64_t total = trailer.size();
  for (const auto& p : parts) total += p.prefix.size() + p.length;
  return total;
}

std::optional<std::string_view> Response::field(std::string_view name) const noexcept {
  if (auto own = headers.get(name)) return own;
  if (sharedFields) return sharedFields->fields().get(name);
  return std::nullopt;
}

Headers Response::sentFields() const {
  Headers all = headers;
  if (sharedFields) {
    // Tests `headers`, not the growing `all`, so two shared fields of one name are both kept.
    for (const auto& f : sharedFields->fields().fields())
      if (!headers.has(f.name)) all.add(f.name, f.value);
  }
  return all;
}

Response Response::text(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body.push_back('\n');
  return r;
}

Response Response::plainError(int status) {
  if (status == 404) return text(404, "404 page not found");
  std::string message = std::to_string(status);
  // A status without a phrase, such as 418, gives "418 " and the line feed.
  message.push_back(' ');
  message.append(reasonPhrase(status));
  return text(status, message);
}

std::string_view reasonPhrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace web
