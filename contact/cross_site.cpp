/*
 * Decides from the request's headers alone whether a form post came from another site.
 * Sec-Fetch-Site settles the matter when present; otherwise the host taken from Origin is compared
 * with the one from Host. Both hosts go through hostOf, so letter case and port don't affect the
 * result.
 */
#include "contact/cross_site.hpp"

#include <optional>
#include <string>

#include "base/ascii.hpp"

namespace contact {
namespace {

// The host of an authority ("example.nl:8080", "[::1]:8080"), lower case, without its port.
std::string hostOf(std::string_view authority) {
  // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return base::ascii::lower(authority.substr(0, close + 1));
  }
  return base::ascii::lower(authority.substr(0, authority.find(':')));
}

// The host an Origin names ("https://example.nl:8443" gives "example.nl"); nothing for "null" or a value
// that isn't scheme://authority.
std::optional<std::string> originHost(std::string_view origin) {
  origin = base::ascii::trimOws(origin);
  std::size_t schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  std::string_view authority = origin.substr(schemeEnd + 3);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  std::string host = hostOf(authority);
  // An authority such as ":8080" isn't empty, yet has no host before its colon.
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

bool isCrossSiteSubmission(const web::Request& request) {
  if (std::optional<std::string_view> site = request.headers.get("Sec-Fetch-Site")) {
    std::string value = base::ascii::lower(base::ascii::trimOws(*site));
    // Other values, such as "same-origin" or "none", give false without a look at Origin.
    return value == "cross-site" || value == "same-site";
  }
  std::optional<std::string_view> origin = request.headers.get("Origin");
  if (!origin) return false;
  std::optional<std::string> from = originHost(*origin);
  std::optional<std::string_view> host = request.headers.get("Host");
  if (!from || !host) return true;
  return *from != hostOf(base::ascii::trimOws(*host));
}

}  // namespace contact
