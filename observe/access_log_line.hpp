#pragma once
// One access log line in the Combined Log Format with the request's time appended, as nginx writes
//   $remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent "$http_referer"
//   "$http_user_agent" $request_time
// so that the tools that read those logs (GoAccess and the like) read ours.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace observe {

struct AccessLogFields {
  std::string_view address;  // the client key
  std::string_view time;     // [$time_local], brackets included (see LocalTimeText)
  std::string_view method;
  std::string_view target;
  unsigned version = 11;  // 10 or 11; 20 for HTTP/2
  int status = 0;
  std::uint64_t bodyBytes = 0;
  std::string_view referer;    // empty: none
  std::string_view userAgent;  // empty: none
  std::chrono::nanoseconds duration{0};
};

// Appends the line for `fields` and its line feed to `line`. Values from the request are escaped as nginx
// escapes them: '"', '\' and every byte below 0x20 or above 0x7e as \xHH; an empty value is "-".
void appendAccessLogLine(std::string& line, const AccessLogFields& fields);

// `address` with its last octet (IPv4) or its last 80 bits (IPv6) zeroed, in canonical text; anything that
// is not an IP address unchanged.
std::string anonymizedAddress(std::string_view address);

// "[02/Jan/2027:11:15:41 +0100]" for the local time now, formatted once per second: one per thread.
class LocalTimeText {
 public:
  std::string_view at(std::time_t second);

 private:
  std::time_t second_ = -1;
  char text_[40] = {};
  std::size_t size_ = 0;
};

}  // namespace observe
