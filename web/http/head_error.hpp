#pragma once
// Why a request head can't be served: one name per rule the head broke, so that tests and logs can tell
// them apart, and the one place that maps each to the status the client is answered with.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace web {

enum class HeadError : std::uint8_t {
  // The request line.
  MalformedRequestLine,  // not "method SP request-target SP HTTP-version"
  InvalidMethod,         // the method is not a token
  InvalidTarget,         // empty, or holding a space, a control byte or a fragment ("#")
  MalformedVersion,      // not "HTTP/" DIGIT "." DIGIT
  UnsupportedVersion,    // a major version other than 1
  // Field syntax.
  MalformedField,       // no colon, or a name that isn't a token (white space before the colon included)
  InvalidFieldValue,    // a control byte in a value
  ObsoleteLineFolding,  // a line that continues the previous one
  UnterminatedHead,     // no empty line at the end
  TooManyFields,        // more field lines than the server takes
  HeadTooLarge,         // more bytes than the server takes
  // Framing semantics.
  MissingHost,                // an HTTP/1.1 request without Host
  DuplicateHost,              // more than one Host line
  InvalidHost,                // a Host value that isn't host [":" port]
  InvalidContentLength,       // not a decimal number (or a list of one)
  ConflictingContentLength,   // different lengths
  UnsupportedTransferCoding,  // a coding other than chunked
  ChunkedNotFinal,            // chunked missing at the end of the codings, or not only there
  UnsupportedExpectation,     // an Expect other than 100-continue
};

// How many errors there are, for tables indexed by one.
inline constexpr std::size_t kHeadErrorCount =
    static_cast<std::size_t>(HeadError::UnsupportedExpectation) + 1;

// The status a head refused for `error` is answered with: 400, 417, 431, 501 or 505.
int headErrorStatus(HeadError error) noexcept;

// A short text for logs and tests, such as "invalid Host value".
std::string_view headErrorText(HeadError error) noexcept;

// The error's name in the log, one word in lower case, such as "invalid_host".
std::string_view headErrorName(HeadError error) noexcept;

}  // namespace web
