#pragma once
// Reading HTTP/1.x requests from bytes: where a request head ends, what it says, and the chunked body coding.
// Pure functions over buffers, so the connection code only moves bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "web/http/head_error.hpp"
#include "web/http/request.hpp"

namespace web {

// Finds the end of a request head in a buffer that grows between calls; remembers how far it looked.
class HeadScanner {
 public:
  // The length of the head (up to and including its empty line) at the start of `data`, or 0 when the head
  // is not complete yet. `data` must start with the same bytes as at the previous call.
  std::size_t scan(std::string_view data) noexcept;
  void reset() noexcept { lineStart_ = 0; }

 private:
  std::size_t lineStart_ = 0;
};

// How the head frames the body and the connection.
struct RequestFraming {
  enum class Body { None, Length, Chunked };
  Body body = Body::None;
  std::uint64_t contentLength = 0;  // for Body::Length
  bool keepAlive = true;            // the client allows another request on this connection
  bool expectContinue = false;      // "Expect: 100-continue" on an HTTP/1.1 request
  bool closeAfter = false;          // the head was ambiguous enough that the connection must not be reused
};

// Parses a complete head (as found by HeadScanner) into `request` (method, target, version, headers; the
// other fields are left alone) and `framing`, taking at most `maxFields` field lines. The error names the
// rule the head broke; headErrorStatus gives the status to answer it with.
std::expected<void, HeadError> parseRequestHead(std::string_view head, Request& request,
                                                RequestFraming& framing, std::size_t maxFields);

// Decodes a chunked body incrementally from a buffer the caller refills.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Data, Done, Error };
  ChunkedDecoder(std::size_t maxLineBytes, std::size_t maxTrailerBytes) noexcept
      : maxLine_(maxLineBytes), maxTrailer_(maxTrailerBytes) {}

  // Takes bytes from the start of `input` and sets `consumed` to how many it used. Data: `data` is the next
  // piece of the body (inside `input`). NeedMore: more input is needed (keep the unconsumed bytes). Done: the
  // body and its trailer have ended. Error: the coding is malformed.
  Status next(std::string_view input, std::size_t& consumed, std::string_view& data) noexcept;

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Error };
  bool takeLine(std::string_view input, std::size_t& pos, std::string_view& line) noexcept;

  State state_ = State::Size;
  std::size_t searched_ = 0;  // bytes of the current line, kept by the caller, already searched for its end
  std::uint64_t remaining_ = 0;
  std::size_t trailerBytes_ = 0;
  std::size_t maxLine_;
  std::size_t maxTrailer_;
};

}  // namespace web
