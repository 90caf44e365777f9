#pragma once
// The bytes that go before a response body: status line, the handler's fields and the framing fields the
// connection owns (Date, Content-Length, Connection).

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http/response.hpp"

namespace web {

struct ResponseFraming {
  std::string_view date;           // the Date value, unless the handler set its own
  std::uint64_t bodyLength;        // the length of the body the handler produced (also for HEAD)
  bool keepAlive = true;           // false: "Connection: close"
  bool announceKeepAlive = false;  // "Connection: keep-alive", for HTTP/1.0 clients that asked for it
};

// Whether an answer with this status has a body and a Content-Length (not 1xx, 204, 304).
bool statusAllowsBody(int status) noexcept;

// The status that goes on the wire: `status`, or 500 when it has no three digits.
int wireStatus(int status) noexcept;

// Appends the whole head of `response` to `out`: its own fields, then its shared ones that no own field
// names. Field values holding CR, LF or NUL are sent with spaces instead, so a handler can't split the head.
void appendResponseHead(std::string& out, const Response& response, const ResponseFraming& framing);

// What appendField made of a field.
enum class FieldKind { Left, Date, Other };

// Appends "name: value\r\n" to `out` as appendResponseHead sends a field of the handler's, or nothing for an
// empty name or one of the framing fields the connection owns (Left).
FieldKind appendField(std::string& out, std::string_view name, std::string_view value);

}  // namespace web
