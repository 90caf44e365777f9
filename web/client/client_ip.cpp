#include "web/client/client_ip.hpp"

#include <optional>
#include <string_view>

#include "base/trim.hpp"

namespace web {
namespace {

// The remote address without its port: "192.0.2.7:443" gives "192.0.2.7", "[::1]:443" gives "[::1]".
std::string_view hostOf(std::string_view remoteAddr) { return remoteAddr.substr(0, remoteAddr.rfind(':')); }

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string getClientIP(const web::Request& request, const TrustedProxies& trustedProxies) {
  std::string_view peer = hostOf(request.remoteAddr);
  if (trustedProxies.trusts(withoutBrackets(peer))) {
    std::optional<std::string_view> forwarded = request.headers.get("X-Forwarded-For");
    if (forwarded && !forwarded->empty())
      return std::string(base::trimSpace(forwarded->substr(0, forwarded->find(','))));
    std::optional<std::string_view> realIp = request.headers.get("X-Real-IP");
    if (realIp && !realIp->empty()) return std::string(base::trimSpace(*realIp));
  }
  return std::string(peer);
}

}  // namespace web
