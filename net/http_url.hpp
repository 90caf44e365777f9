#pragma once
// The parts of an http or https address that the notifier needs: which proxy applies, and where to send.

#include <optional>
#include <string>
#include <string_view>

namespace net {

struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without the brackets of an IPv6 address
  std::string port;    // the digits after the host, or empty when none are given
  std::string path;    // from the first "/" after the host to the end, or empty

  // The port the address reaches: the given one, else 443 for https and 80 for http.
  std::string effectivePort() const;
};

// Splits "scheme://host[:port][/path]" with the scheme http or https (any case). Nothing for any other form:
// another scheme, an empty host, user information, a non-numeric port, a query or a fragment, or a byte that
// an address can't carry (a control character, a space, anything outside ASCII).
std::optional<HttpUrl> parseHttpUrl(std::string_view url);

}  // namespace net
