#pragma once
// The request as handlers see it: a plain value, with the body read only when the handler asks.

#include <cstddef>
#include <expected>
#include <string>

#include "base/task.hpp"
#include "web/http/headers.hpp"

namespace web {

// Handlers and the body are coroutines of the base runtime.
using base::Task;

// Reads the body of the request it belongs to; implemented by the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, or an error when it can't be read to its end or is longer than `limit` bytes
  // (then no more than `limit` bytes are read). A second call gives the empty body.
  virtual Task<std::expected<std::string, std::string>> readAll(std::size_t limit) = 0;
};

struct Request {
  std::string method;     // the method token exactly as sent ("post" is not "POST")
  std::string target;     // the request target exactly as sent
  std::string path;       // the target's path with its percent-escapes undone
  std::string rawPath;    // the target's path as sent, still escaped
  std::string rawQuery;   // the text after the first "?", without it; empty when there is none
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2
  Headers headers;
  std::string remoteAddr;      // the peer as "192.0.2.7:443" or "[2001:db8::1]:443"
  bool secure = false;         // it came over TLS
  BodyReader* body = nullptr;  // null when the request has no body

  // The whole body (empty when there is none); see BodyReader::readAll.
  Task<std::expected<std::string, std::string>> readBody(std::size_t limit) const;
};

}  // namespace web
