/*
 * Parses a comma-separated list into address ranges, then tests hosts against them until one
 * matches. One bad entry fails the whole list.
 */
#include "contact/trusted_proxies.hpp"

#include <optional>

namespace contact {
namespace {

std::string_view trimAscii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool TrustedProxies::trusts(std::string_view host) const {
  // Drops an IPv6 zone, so "fe80::1%eth0" is looked up as "fe80::1"; without a "%" the whole host
  // is kept.
  std::optional<IpAddress> address = parseIpAddress(host.substr(0, host.find('%')));
  if (!address) return false;
  for (const IpRange& range : ranges_)
    if (range.contains(*address)) return true;
  return false;
}

std::expected<TrustedProxies, std::string> parseTrustedProxies(std::string_view list) {
  // Counts only as the entire list; among other entries "none" is parsed like them.
  if (trimAscii(list) == "none") return TrustedProxies();
  std::vector<IpRange> ranges;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view entry = trimAscii(list.substr(0, comma));
    // Blank entries are skipped, so a trailing comma is harmless and an empty list gives no
    // ranges.
    if (!entry.empty()) {
      std::optional<IpRange> range = parseIpRange(entry);
      if (!range)
        return std::unexpected("TRUSTED_PROXIES: \"" + std::string(entry) +
                               "\" is neither an IP address nor a CIDR range");
      ranges.push_back(*range);
    }
    // Must come before the removal, since npos + 1 wraps to 0 and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return TrustedProxies(std::move(ranges));
}

}  // namespace contact
