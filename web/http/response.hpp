#pragma once
// The answer a handler gives back. The connection adds Date and Content-Length, drops the body for HEAD
// and decides whether the connection stays open.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/headers.hpp"
#include "web/http/shared_fields.hpp"

namespace web {

// An open file descriptor, closed when the last owner goes away. A shared handle uses a descriptor that
// something else keeps open (a file opened once for several requests): it keeps that keeper alive instead.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(int fd, std::shared_ptr<const void> keeper) noexcept : fd_(fd), keeper_(std::move(keeper)) {}
  FileHandle(FileHandle&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), keeper_(std::move(other.keeper_)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor to the caller, who closes it; a shared handle gives a duplicate (-1 when that
  // fails), so the keeper's stays open.
  int release() noexcept;

 private:
  void reset() noexcept;

  int fd_ = -1;
  std::shared_ptr<const void> keeper_;
};

// A body streamed from an open file: each part is some text from memory followed by a stretch of the file,
// then a closing text (the frame of a multipart/byteranges body; empty for a plain file).
struct FileBody {
  struct Part {
    std::string prefix;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  FileHandle file;
  std::vector<Part> parts;
  std::string trailer;

  std::uint64_t size() const noexcept;
};

struct Response {
  int status = 200;
  Headers headers;
  // More fields, kept once for many answers (a site's policies) and sent after `headers`, except those that a
  // field of `headers` names: the answer's own field wins. field() and sentFields() read both. Not owned:
  // they are a route's, made once when the routes are set up, and outlive every answer. A count of owners
  // here would be one counter that every thread's every answer writes twice.
  const SharedFields* sharedFields = nullptr;
  // Set when `sharedFields` are no route's but made for this answer's content (a file version's validators,
  // which the file service keeps only for a while): it keeps them alive. Each thread makes its own such
  // fields, so a count here is written by one thread's answers only.
  std::shared_ptr<const void> sharedFieldsOwner;
  std::string body;  // the body when it is in memory and this answer's own
  // Or, when set, a body in memory shared with other answers and never changed (a remembered page, a kept
  // gzip form), so that sending the same bytes again copies nothing; then `body` is unused.
  std::shared_ptr<const std::string> sharedBody;
  std::optional<FileBody> file;  // or, when set, the body streamed from a file (then both are unused)

  // The body in memory, whichever of the two holds it.
  std::string_view bodyBytes() const noexcept { return sharedBody ? std::string_view(*sharedBody) : body; }
  // The value of the first field named `name` that is sent: an own field's, else a shared one's.
  std::optional<std::string_view> field(std::string_view name) const noexcept;
  // Every field that is sent, own ones first.
  Headers sentFields() const;

  // A plain-text answer such as "404 page not found": the text and a line feed, "text/plain; charset=utf-8"
  // and "X-Content-Type-Options: nosniff".
  static Response text(int status, std::string_view message);
  // The platform's plain error answer for `status`, as text: "404 page not found" for 404, else the status
  // and its reason phrase ("403 Forbidden", "500 Internal Server Error").
  static Response plainError(int status);
};

// The reason phrase of a status code ("Not Found"), or "" for one without a standard phrase.
std::string_view reasonPhrase(int status) noexcept;

}  // namespace web
