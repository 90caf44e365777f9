/*
 * Checks a Host value by splitting off the port and testing the host part against the grammar for
 * its form. A leading bracket selects the IP literal forms; anything else is tested as a
 * registered name, which covers IPv4 too.
 */
#include "web/http/host.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "base/ascii.hpp"

namespace web {

namespace {

// RFC 3986 §2.3 unreserved and §2.2 sub-delims, looked up per byte: a Host value is checked on every request.
constexpr base::ascii::ByteSet unreservedOrSubDelim = base::ascii::alphanumericAnd("-._~!$&'()*+,;=");

bool isUnreservedOrSubDelim(char c) noexcept { return unreservedOrSubDelim[static_cast<unsigned char>(c)]; }

// reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address is one as well.
bool isRegName(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: in "a%41" i is 1 and i + 2 is 3, the last index, while "a%4"
      // fails.
      if (i + 2 >= s.size() || base::ascii::hexValue(s[i + 1]) < 0 || base::ascii::hexValue(s[i + 2]) < 0)
        return false;
      i += 2;
    } else if (!isUnreservedOrSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIpFuture(std::string_view s) noexcept {
  // The shortest valid form has four characters, such as "v1.a".
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && base::ascii::hexValue(s[i]) >= 0) ++i;
  // Fails when no hex digit follows the "v", or when nothing follows the dot.
  if (i == 1 || i + 1 >= s.size() || s[i] != '.') return false;
  for (++i; i < s.size(); ++i)
    if (s[i] != ':' && !isUnreservedOrSubDelim(s[i])) return false;
  return true;
}

bool isIpv6(std::string_view s) noexcept {
  // inet_pton needs a terminated string, which a view doesn't promise, so the text is copied with
  // one byte left for the terminator.
  char text[INET6_ADDRSTRLEN];
  if (s.empty() || s.size() >= sizeof text) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  in6_addr address;
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

// An empty port passes, as in "example.com:", and the number's range isn't checked.
bool isPort(std::string_view s) noexcept {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isValidHostValue(std::string_view value) noexcept {
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, the literal is "::1" and the rest is ":8080".
    std::string_view literal = value.substr(1, close - 1);
    if (!isIpv6(literal) && !isIpFuture(literal)) return false;
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return isPort(rest.substr(1));
  }
  // Splitting at the first colon rejects an IPv6 address without brackets: "::1" leaves ":1" as
  // the port, which isn't all digits.
  std::size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    if (!isPort(value.substr(colon + 1))) return false;
    value = value.substr(0, colon);
  }
  return isRegName(value);
}

}  // namespace web
