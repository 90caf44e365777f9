// Reads arbitrary lines as a peer address, a trusted-proxy list and the X-Forwarded-For and X-Real-IP
// values, and works out the client address from them. Nothing may crash; an IP address that parses, written
// out by the system or in our canonical text, parses to itself; a range contains its own base and lies in its
// family's bit length; the key is an address in canonical text or the peer as given; with no proxy trusted
// the headers change nothing; the answer doesn't change when asked again.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.hpp"
#include "fuzz/check.hpp"
#include "web/client/client_ip.hpp"
#include "web/client/trusted_proxies.hpp"

namespace {

using fuzz::check;

std::vector<std::string_view> lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) break;
    out.push_back(text.substr(0, newline));
    text.remove_prefix(newline + 1);
  }
  out.push_back(text);
  out.resize(count);
  return out;
}

void checkAddress(std::string_view text) {
  const auto address = base::parseIpAddress(text);
  if (!address) return;
  char written[INET6_ADDRSTRLEN] = {};
  check(inet_ntop(address->isV4 ? AF_INET : AF_INET6, address->bytes.data(), written, sizeof written) !=
        nullptr);
  const auto again = base::parseIpAddress(written);
  check(again && *again == *address);
  // Our own canonical text reads back as the address too, and is its own canonical form.
  const std::string canonical = base::formatIpAddress(*address);
  check(canonical.size() <= base::kMaxIpAddressText);
  const auto reread = base::parseIpAddress(canonical);
  check(reread && *reread == *address && base::formatIpAddress(*reread) == canonical);
}

// A key that names an address is in canonical text; any other is the peer as given, up to its last colon.
void checkKey(const std::string& key, std::string_view remote) {
  if (const auto address = base::parseIpAddress(key)) {
    check(base::formatIpAddress(*address) == key);
  } else {
    check(remote.starts_with(key));
  }
}

void checkRange(std::string_view text) {
  const auto range = base::parseIpRange(text);
  if (!range) return;
  check(range->prefix <= (range->base.isV4 ? 32u : 128u));
  check(range->contains(range->base));
  // Flipping a bit inside the prefix leaves the range; one after it (when there is one) stays inside.
  if (range->prefix > 0) {
    base::IpAddress outside = range->base;
    outside.bytes[(range->prefix - 1) / 8] ^= static_cast<std::uint8_t>(0x80u >> ((range->prefix - 1) % 8));
    check(!range->contains(outside));
  }
  if (range->prefix < (range->base.isV4 ? 32u : 128u)) {
    base::IpAddress inside = range->base;
    inside.bytes[range->prefix / 8] ^= static_cast<std::uint8_t>(0x80u >> (range->prefix % 8));
    check(range->contains(inside));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::vector<std::string_view> parts = lines(input, 4);
  const std::string_view remote = parts[0], proxyList = parts[1], forwarded = parts[2], realIp = parts[3];

  for (std::string_view part : parts) {
    checkAddress(part);
    checkRange(part);
  }

  web::Request request;
  request.remoteAddr = remote;
  const std::string bare = web::getClientIP(request, web::TrustedProxies());
  checkKey(bare, remote);
  request.headers.add("X-Forwarded-For", forwarded);
  request.headers.add("X-Real-IP", realIp);
  check(web::getClientIP(request, web::TrustedProxies()) == bare);

  const auto proxies = web::parseTrustedProxies(proxyList);
  if (!proxies) return 0;
  const std::string key = web::getClientIP(request, *proxies);
  checkKey(key, remote);
  check(web::getClientIP(request, *proxies) == key);
  return 0;
}
