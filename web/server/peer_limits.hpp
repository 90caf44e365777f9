#pragma once
// What one client address may hold of the server at once: connections, and memory for request bodies, so
// that one attacker's share can't starve the other clients. An IPv6 client counts by its /64, the least
// any IPv6 host holds. Peers the owner names (the proxies in front, behind which every visitor shares one
// address) are not limited. Thread-safe. Internal to web/.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

// A client address as it is counted: IPv4 mapped into IPv6, IPv6 cut to its /64.
struct PeerKey {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const PeerKey&) const = default;
};

// The key and the address text of a socket address; nothing when it is not an IP address.
std::optional<std::pair<PeerKey, std::string>> peerOf(const sockaddr_storage& address);
// The key of a connected socket's peer, and its address as text ("192.0.2.7", "2001:db8::1"); nothing
// when the socket has no IP peer.
std::optional<std::pair<PeerKey, std::string>> peerOf(int fd);

struct PeerLimitSettings {
  // Browsers open a handful of connections to a site, and an office behind one address a few hundred.
  std::size_t maxConnections = 512;
  // A quarter of the memory all bodies may hold together (see Limits::maxBufferedBodyBytes).
  std::size_t maxBodyBytes = std::size_t{16} << 20;
  // Peers that are not limited, by their address text; none when empty.
  std::function<bool(std::string_view address)> unlimited;
};

class PeerLimits {
 public:
  explicit PeerLimits(PeerLimitSettings settings) : settings_(std::move(settings)) {}
  PeerLimits(const PeerLimits&) = delete;
  PeerLimits& operator=(const PeerLimits&) = delete;

  // Whether a peer at `address` is limited at all.
  bool limits(std::string_view address) const;
  // Counts one more connection of `key`; false, counting nothing, past its limit.
  bool admit(const PeerKey& key);
  void release(const PeerKey& key) noexcept;
  // Counts `n` more body bytes of `key`; false, counting nothing, past its limit.
  bool takeBody(const PeerKey& key, std::size_t n);
  void giveBackBody(const PeerKey& key, std::size_t n) noexcept;

 private:
  struct Hold {
    std::size_t connections = 0;
    std::size_t bodyBytes = 0;
  };
  struct KeyHash {
    std::size_t operator()(const PeerKey& key) const noexcept;
  };
  // A few shards, so that workers accepting at once rarely wait for one another.
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<PeerKey, Hold, KeyHash> holds;
  };
  Shard& shardOf(const PeerKey& key) noexcept { return shards_[KeyHash{}(key) % kShards]; }

  PeerLimitSettings settings_;
  std::array<Shard, kShards> shards_;
};

}  // namespace web
