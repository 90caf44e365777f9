#pragma once
// The Redis (or Valkey) that several instances share the certificate work through: the one COOLDOWN_STORE
// names (same address, login, database and TLS). One connection per process for the order lock, the
// challenges' answers and the certificate, opened when first needed and again after a failure, one
// command at a time. Blocking: for the manager's and the mirror's threads, never an event loop.

#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/redis_connection.hpp"
#include "net/redis_url.hpp"

namespace acme {

// The connection's limits: nothing here waits for a visitor, so they are looser than the cooldown's, and
// still short enough that a hung store holds up the mirror's next look by well under a second.
inline constexpr std::chrono::milliseconds kSharedStoreConnectTimeout{500};
inline constexpr std::chrono::milliseconds kSharedStoreCommandTimeout{500};
// After a failure, how long until the store is tried again: a store that is away costs one connect a
// second, not one per command.
inline constexpr std::chrono::milliseconds kSharedStoreRetryInterval{1000};

struct SharedStoreOptions {
  std::chrono::milliseconds connectTimeout = kSharedStoreConnectTimeout;
  std::chrono::milliseconds commandTimeout = kSharedStoreCommandTimeout;
  std::chrono::milliseconds retryInterval = kSharedStoreRetryInterval;
  std::string extraCaFile;  // rediss://: roots trusted besides the system's
};

class SharedStore {
 public:
  // The keys of this site (`domain`, the first of TLS_DOMAINS) live under "tarnwickholt:acme:<domain>:", so
  // that sites sharing one database keep apart.
  SharedStore(net::RedisUrl url, const std::string& domain, SharedStoreOptions options = {});

  // The full name of the site's key `name`.
  std::string key(std::string_view name) const { return prefix_ + std::string(name); }

  // Sends one command and returns its reply (an error reply is a failure, with the server's text). While
  // the store is away the call fails at once until the retry interval has passed. The store going away is
  // logged once, and its return once. Thread-safe: callers take turns.
  std::expected<net::RedisReply, std::string> command(std::initializer_list<std::string_view> arguments);

  // Whether the last command reached the store.
  bool reachable() const;

 private:
  const net::RedisUrl url_;
  const std::string prefix_;
  const SharedStoreOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<net::RedisConnection> connection_;  // by mutex_
  bool away_ = false;                                 // by mutex_, logged when it turned true
  std::chrono::steady_clock::time_point nextTry_{};   // by mutex_, while there is no connection
};

}  // namespace acme
