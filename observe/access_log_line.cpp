/*
 * Formats one answered request as a line of the combined log format, with the time taken added at
 * the end. appendAccessLogLine only appends, so the caller clears the string first, and it passes
 * the address, method, target and the two header values through the escaping. The address and the
 * time text are prepared beforehand by the other two functions.
 */
#include "observe/access_log_line.hpp"

#include <cstdio>

#include "base/ip_address.hpp"

namespace observe {

namespace {

// Quotes, backslashes, control and non-ASCII bytes become \xHH (a quote is \x22), so a value can
// neither close its quoted field nor start a new line. Empty becomes "-".
void appendEscaped(std::string& line, std::string_view value) {
  if (value.empty()) {
    line += '-';
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : value) {
    // A plain char may be signed; a negative one would index kHex out of bounds.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || byte == '"' || byte == '\\') {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
}

void appendNumber(std::string& line, std::uint64_t value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  line.append(digits, static_cast<std::size_t>(n));
}

std::string_view protocol(unsigned version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2.0";
    default:
      return "HTTP/1.1";
  }
}

}  // namespace

void appendAccessLogLine(std::string& line, const AccessLogFields& f) {
  appendEscaped(line, f.address);
  line += " - - ";
  line += f.time;
  line += " \"";
  // The request line as it came: method, target, protocol ("-" for none).
  if (f.method.empty() && f.target.empty()) {
    line += '-';
  } else {
    appendEscaped(line, f.method);
    line += ' ';
    appendEscaped(line, f.target);
    line += ' ';
    line += protocol(f.version);
  }
  line += "\" ";
  appendNumber(line, static_cast<std::uint64_t>(f.status));
  line += ' ';
  appendNumber(line, f.bodyBytes);
  line += " \"";
  appendEscaped(line, f.referer);
  line += "\" \"";
  appendEscaped(line, f.userAgent);
  line += "\" ";
  // Seconds with millisecond resolution, as nginx's $request_time.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(f.duration).count();
  // A negative remainder would print its sign after the point: -5 as "0.-05". 1234 gives "1.234",
  // 7 gives "0.007".
  if (millis < 0) millis = 0;
  char seconds[32];
  int n = std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(millis / 1000),
                        static_cast<long long>(millis % 1000));
  line.append(seconds, static_cast<std::size_t>(n));
  line += '\n';
}

std::string anonymizedAddress(std::string_view address) {
  std::optional<base::IpAddress> ip = base::parseIpAddress(address);
  // Text that is no IP address comes back unchanged.
  if (!ip) return std::string(address);
  if (ip->isV4) {
    ip->bytes[3] = 0;
  } else {
    // The last 80 bits: the interface identifier and the subnet's last 16 bits.
    for (std::size_t i = 6; i < 16; ++i) ip->bytes[i] = 0;
  }
  return base::formatIpAddress(*ip);
}

// Formats only when the second changes. The view points into this object's buffer, so a call for
// another second overwrites it, and threads must not share an instance without a lock.
std::string_view LocalTimeText::at(std::time_t second) {
  if (second != second_) {
    std::tm local{};
    localtime_r(&second, &local);
    size_ = std::strftime(text_, sizeof text_, "[%d/%b/%Y:%H:%M:%S %z]", &local);
    second_ = second;
  }
  return {text_, size_};
}

}  // namespace observe
