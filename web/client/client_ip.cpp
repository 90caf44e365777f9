#include "web/client/client_ip.hpp"

#include <vector>

#include "base/ascii.hpp"
#include "base/ip_address.hpp"
#include "web/http/list_elements.hpp"

namespace web {
namespace {

// The remote address without its port: "192.0.2.7:443" gives "192.0.2.7", "[::1]:443" gives "[::1]".
std::string_view hostOf(std::string_view remoteAddr) { return remoteAddr.substr(0, remoteAddr.rfind(':')); }

// An address as a proxy writes it: plain, or an IPv6 address in brackets; an IPv6 zone is ignored.
std::optional<base::IpAddress> addressIn(std::string_view text) {
  text = base::ascii::trimOws(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;  // "[192.0.2.1]" is no IPv6 address
  }
  if (std::size_t zone = text.find('%'); zone != std::string_view::npos && text.find(':') != std::string_view::npos)
    text = text.substr(0, zone);
  return base::parseIpAddress(text);
}

// The client named by the X-Forwarded-For lines, walked from the right; nothing when no element is an address.
std::optional<base::IpAddress> forwardedClient(std::span<const std::string_view> lines,
                                               const TrustedProxies& trustedProxies) {
  // In order first, then from the right: the head's bound keeps the list short.
  std::vector<std::string_view> elements;
  for (std::string_view line : lines) {
    ListElements walker(line);
    while (auto element = walker.next()) elements.push_back(*element);
  }
  std::optional<base::IpAddress> leftmost;
  for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
    if (std::optional<base::IpAddress> address = addressIn(*element)) {
      if (!trustedProxies.trusts(*address)) return address;
      leftmost = address;
    }
  }
  return leftmost;
}

}  // namespace

std::string clientAddress(std::string_view remoteAddr, std::span<const std::string_view> forwardedFor,
                          std::optional<std::string_view> realIp, const TrustedProxies& trustedProxies) {
  std::string_view peerText = hostOf(remoteAddr);
  std::optional<base::IpAddress> peer = addressIn(peerText);
  if (!peer) return std::string(peerText);
  if (trustedProxies.trusts(*peer)) {
    if (std::optional<base::IpAddress> client = forwardedClient(forwardedFor, trustedProxies))
      return base::formatIpAddress(*client);
    if (realIp)
      if (std::optional<base::IpAddress> client = addressIn(*realIp)) return base::formatIpAddress(*client);
  }
  return base::formatIpAddress(*peer);
}

std::string getClientIP(const web::Request& request, const TrustedProxies& trustedProxies) {
  std::vector<std::string_view> forwarded = request.headers.all("X-Forwarded-For");
  return clientAddress(request.remoteAddr, forwarded, request.headers.get("X-Real-IP"), trustedProxies);
}

}  // namespace web
