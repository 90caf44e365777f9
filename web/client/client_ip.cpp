#include "web/client/client_ip.hpp"

#include <vector>

#include "base/ascii.hpp"
#include "base/ip_address.hpp"
#include "base/trim.hpp"

namespace web {
namespace {

// The remote address without its port: "192.0.2.7:443" gives "192.0.2.7", "[::1]:443" gives "[::1]".
std::string_view hostOf(std::string_view remoteAddr) { return remoteAddr.substr(0, remoteAddr.rfind(':')); }

bool allDigits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// An address as a proxy writes it: plain, an IPv6 address in brackets, either with a port; an IPv6 zone is
// ignored. The element is trimmed of white space first.
std::optional<base::IpAddress> addressIn(std::string_view text) {
  text = base::trimSpace(text);
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && allDigits(after.substr(1)))) return std::nullopt;
    text = text.substr(1, close - 1);
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // "[192.0.2.1]" is no IPv6 address
  } else if (std::size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address with its port (an IPv6 address has at least two).
    if (!allDigits(text.substr(colon + 1))) return std::nullopt;
    text = text.substr(0, colon);
  }
  if (std::size_t zone = text.find('%');
      zone != std::string_view::npos && text.find(':') != std::string_view::npos)
    text = text.substr(0, zone);
  return base::parseIpAddress(text);
}

// The client named by the X-Forwarded-For lines, walked from the right. The peer is trusted; it is the answer
// when no element names a client.
base::IpAddress forwardedClient(std::span<const std::string_view> lines, const TrustedProxies& trustedProxies,
                                base::IpAddress nearestTrusted) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      std::size_t comma = rest.rfind(',');
      std::string_view element = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      std::optional<base::IpAddress> address = addressIn(element);
      // What a trusted proxy wrote is not an address: whatever lies to its left came from the client.
      if (!address) return nearestTrusted;
      if (!trustedProxies.trusts(*address)) return *address;
      nearestTrusted = *address;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return nearestTrusted;
}

}  // namespace

std::expected<ClientAddressHeader, std::string> parseClientAddressHeader(std::string_view text) {
  std::string name = base::ascii::lower(text);
  if (name == "x-forwarded-for") return ClientAddressHeader::XForwardedFor;
  if (name == "x-real-ip") return ClientAddressHeader::XRealIp;
  return std::unexpected(
      std::string(1, '"').append(text).append("\" is neither x-forwarded-for nor x-real-ip"));
}

std::string clientAddress(std::string_view remoteAddr, std::span<const std::string_view> forwardedFor,
                          std::optional<std::string_view> realIp, const TrustedProxies& trustedProxies,
                          ClientAddressHeader header) {
  std::string_view peerText = hostOf(remoteAddr);
  std::optional<base::IpAddress> peer = addressIn(peerText);
  if (!peer) return std::string(peerText);
  if (!trustedProxies.trusts(*peer)) return base::formatIpAddress(*peer);
  if (header == ClientAddressHeader::XRealIp) {
    if (realIp)
      if (std::optional<base::IpAddress> client = addressIn(*realIp)) return base::formatIpAddress(*client);
    return base::formatIpAddress(*peer);
  }
  return base::formatIpAddress(forwardedClient(forwardedFor, trustedProxies, *peer));
}

std::string getClientIP(const web::Request& request, const TrustedProxies& trustedProxies,
                        ClientAddressHeader header) {
  std::vector<std::string_view> forwarded = request.headers.all("X-Forwarded-For");
  return clientAddress(request.remoteAddr, forwarded, request.headers.get("X-Real-IP"), trustedProxies,
                       header);
}

std::string networkKey(std::string_view clientAddress, unsigned ipv6Prefix) {
  std::optional<base::IpAddress> address = base::parseIpAddress(clientAddress);
  if (!address || address->isV4 || ipv6Prefix >= 128) return std::string(clientAddress);
  for (unsigned bit = ipv6Prefix; bit < 128; ++bit)
    address->bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return base::formatIpAddress(*address);
}

}  // namespace web
