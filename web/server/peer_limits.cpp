/*
 * Identifies the client behind a socket and counts, per client, its open connections and the
 * request-body bytes held for it. `peerOf` gives the key to count by and the address text, which
 * `limits` passes to the owner's exemption test. The counts live in shards picked by the key's
 * hash, each under its own mutex. The counting methods don't ask `limits` themselves, and every
 * successful `admit` or `takeBody` needs its matching `release` or `giveBackBody`.
 */
#include "web/server/peer_limits.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace web {

std::optional<std::pair<PeerKey, std::string>> peerOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return peerOf(storage);
}

std::optional<std::pair<PeerKey, std::string>> peerOf(const sockaddr_storage& storage) {
  PeerKey key;
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    key.bytes[10] = key.bytes[11] = 0xff;
    std::memcpy(&key.bytes[12], &a.sin_addr, 4);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(key.bytes.data(), &a.sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
      // Only the key is cut; the text keeps the whole address. So 2001:db8::1 and 2001:db8::2
      // share one count but read differently.
      std::memset(&key.bytes[8], 0, 8);  // the /64
    }
  } else {
    return std::nullopt;
  }
  return std::pair<PeerKey, std::string>(key, text);
}

std::size_t PeerLimits::KeyHash::operator()(const PeerKey& key) const noexcept {
  // FNV-1a: the keys are addresses, not chosen to collide within a process's table of this size.
  std::uint64_t hash = 1469598103934665603ull;
  for (std::uint8_t byte : key.bytes) hash = (hash ^ byte) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}

bool PeerLimits::limits(std::string_view address) const {
  return !settings_.unlimited || !settings_.unlimited(address);
}

// The test and the count happen under one lock, so two workers can't both take the last place.
// With a limit of 512, the 512th connection gets in and the 513th doesn't.
bool PeerLimits::admit(const PeerKey& key) {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  Hold& hold = shard.holds[key];
  if (hold.connections >= settings_.maxConnections) return false;
  ++hold.connections;
  return true;
}

void PeerLimits::release(const PeerKey& key) noexcept {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.holds.find(key);
  if (found == shard.holds.end()) return;
  if (found->second.connections > 0) --found->second.connections;
  // The entry stays while body bytes are still counted; whichever count reaches zero last removes
  // it, so the table doesn't keep clients that left.
  if (found->second.connections == 0 && found->second.bodyBytes == 0) shard.holds.erase(found);
}

bool PeerLimits::takeBody(const PeerKey& key, std::size_t n) {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  Hold& hold = shard.holds[key];
  if (hold.bodyBytes + n > settings_.maxBodyBytes) return false;
  hold.bodyBytes += n;
  return true;
}

void PeerLimits::giveBackBody(const PeerKey& key, std::size_t n) noexcept {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.holds.find(key);
  if (found == shard.holds.end()) return;
  // Clamped because the count is unsigned: giving back 150 of 100 held leaves 0 instead of
  // wrapping round.
  found->second.bodyBytes -= std::min(n, found->second.bodyBytes);
  if (found->second.connections == 0 && found->second.bodyBytes == 0) shard.holds.erase(found);
}

}  // namespace web
