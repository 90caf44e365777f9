/*
 * Chooses between a proxy and a direct connection for one target address. Local targets are
 * settled first, then the scheme picks one of the two proxies, and only then is the exception list
 * walked, entry by entry, until one covers the target. The functions keep no state, so the answer
 * depends on the arguments alone.
 */
#include "net/proxy.hpp"

#include <optional>
#include <string_view>

#include "base/ascii.hpp"
#include "base/ip_address.hpp"

namespace net {
namespace {

std::string_view withoutTrailingDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool isLocalHost(std::string_view host) {
  std::string name = base::ascii::lower(withoutTrailingDot(host));
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  std::optional<base::IpAddress> address = base::parseIpAddress(host);
  return address && base::isLoopback(*address);
}

// Whether one NO_PROXY entry covers `target`.
bool bypasses(std::string_view entry, const HttpUrl& target) {
  if (entry == "*") return true;
  std::optional<base::IpAddress> targetAddress = base::parseIpAddress(target.host);

  // An entry with a slash can only be a range: if it does not parse, or the target is a host name,
  // it covers nothing.
  if (entry.find('/') != std::string_view::npos) {
    std::optional<base::IpRange> range = base::parseIpRange(entry);
    return range && targetAddress && range->contains(*targetAddress);
  }

  std::string_view host = entry;
  std::string_view port;
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);  // one colon: a name or IPv4 address with a port; more: an IPv6 address
    port = entry.substr(colon + 1);
  }
  // Ports are compared as text, with the scheme's default filled in: "example.com:443" covers an
  // https target that gives no port.
  if (!port.empty() && port != target.effectivePort()) return false;

  if (std::optional<base::IpAddress> address = base::parseIpAddress(host))
    return targetAddress && *address == *targetAddress;

  if (host.starts_with("*.")) host.remove_prefix(1);
  if (host.starts_with('.')) host.remove_prefix(1);
  std::string domain = base::ascii::lower(withoutTrailingDot(host));
  if (domain.empty()) return false;
  std::string name = base::ascii::lower(withoutTrailingDot(target.host));
  // The dot before the suffix keeps "badexample.com" (14 characters) from matching "example.com"
  // (11): the character at index 2 is "d", so only real subdomains pass.
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

}  // namespace

std::string proxyFor(const HttpUrl& target, const ProxySettings& proxies) {
  if (isLocalHost(target.host)) return "";
  const std::string& proxy = target.scheme == "https" ? proxies.https : proxies.http;
  if (proxy.empty()) return "";

  std::string_view noProxy = proxies.noProxy;
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    // For the last entry `comma` is npos, and substr then takes all that is left.
    std::string_view entry = base::ascii::trimOws(noProxy.substr(0, comma));
    if (!entry.empty() && bypasses(entry, target)) return "";
    if (comma == std::string_view::npos) break;
    noProxy.remove_prefix(comma + 1);
  }
  return proxy;
}

}  // namespace net
