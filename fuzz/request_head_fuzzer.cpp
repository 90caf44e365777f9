// Finds and parses a request head from arbitrary bytes, as a connection does while they arrive. Nothing may
// crash; the head found must not depend on how the bytes were split up as they arrived; a head that parses
// must give a request a handler can trust (a token method, a target without blanks or controls, field
// values without line breaks, a Host that is only an authority), and parsing it again must give the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/request_parser.hpp"
#include "web/http/target.hpp"

namespace {

using fuzz::check;

constexpr std::size_t maxFields = 64;  // low, so that the fuzzer reaches the limit

bool isTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// The head's length when the bytes arrive `step` at a time: the scanner is asked after each arrival.
std::size_t scanInSteps(std::string_view data, std::size_t step) {
  web::HeadScanner scanner;
  for (std::size_t have = step; have < data.size() + step; have += step) {
    const std::size_t length = scanner.scan(data.substr(0, have < data.size() ? have : data.size()));
    if (length > 0) return length;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  web::HeadScanner whole;
  const std::size_t length = whole.scan(data);
  check(length <= data.size());
  const std::size_t step = data.empty() ? 1 : 1 + static_cast<unsigned char>(data.back()) % 61;
  check(scanInSteps(data, step) == length);
  check(scanInSteps(data, 1) == length);
  if (length == 0) return 0;

  const std::string_view head = data.substr(0, length);
  check(head.back() == '\n');
  web::Request request;
  web::RequestFraming framing;
  const auto parsed = web::parseRequestHead(head, request, framing, maxFields);
  if (!parsed) {
    check(web::headErrorStatus(parsed.error()) >= 400 && web::headErrorStatus(parsed.error()) <= 505);
    return 0;
  }

  check(isToken(request.method));
  check(!request.target.empty());
  for (char c : request.target)
    check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7f && c != '#');
  check(request.version == 10 || request.version == 11);
  check(request.headers.fields().size() <= maxFields);
  for (const auto& field : request.headers.fields()) {
    check(isToken(field.name));
    check(!hasLineBreakOrNul(field.value));
  }
  // An accepted Host names an authority and nothing more: no path, query, fragment, user or blank in it.
  if (const auto host = request.headers.get("Host"))
    check(host->find_first_of(std::string_view("/?#@\\ \t")) == std::string_view::npos);
  if (framing.body == web::RequestFraming::Body::Length) check(framing.contentLength > 0);
  if (framing.body == web::RequestFraming::Body::Chunked)
    check(!request.headers.all("Transfer-Encoding").empty());
  if (framing.expectContinue) check(request.version == 11);

  web::Request again;
  web::RequestFraming framingAgain;
  check(web::parseRequestHead(head, again, framingAgain, maxFields).has_value());
  check(again.method == request.method && again.target == request.target &&
        again.headers.fields().size() == request.headers.fields().size());
  check(framingAgain.body == framing.body && framingAgain.contentLength == framing.contentLength &&
        framingAgain.keepAlive == framing.keepAlive);

  if (web::splitTarget(request)) {
    check(request.rawPath == "*" || request.rawPath.starts_with('/'));
    check(request.target.find(request.rawPath) != std::string::npos || request.rawPath == "/");
  }
  return 0;
}
