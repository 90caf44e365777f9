/*
 * Turns a comma-separated list of addresses and networks into ranges, then decides whether a peer
 * is trusted by testing them in order until one contains its address. With no ranges, nobody is
 * trusted.
 */
#include "web/client/trusted_proxies.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "web/http/list_elements.hpp"

namespace web {

bool TrustedProxies::trusts(std::string_view host) const {
  // Without a zone, find gives npos and substr keeps the whole host.
  std::optional<base::IpAddress> address = base::parseIpAddress(host.substr(0, host.find('%')));
  return address && trusts(*address);
}

bool TrustedProxies::trusts(const base::IpAddress& address) const noexcept {
  for (const base::IpRange& range : ranges_)
    if (range.contains(address)) return true;
  return false;
}

bool TrustedProxies::trustsAnyAddress() const noexcept {
  for (const base::IpRange& range : ranges_)
    if (range.prefix == 0) return true;
  return false;
}

std::expected<TrustedProxies, std::string> parseTrustedProxies(std::string_view list) {
  // Matched in lower case and only as the whole list; within a longer list the word is parsed like
  // any other entry.
  if (base::ascii::trimOws(list) == "none") return TrustedProxies();
  std::vector<base::IpRange> ranges;
  ListElements entries(list);
  while (auto entry = entries.next()) {
    std::optional<base::IpRange> range = base::parseIpRange(*entry);
    if (!range)
      return std::unexpected(
          std::string(1, '"').append(*entry).append("\" is neither an IP address nor a CIDR range"));
    ranges.push_back(*range);
  }
  return TrustedProxies(std::move(ranges));
}

}  // namespace web
