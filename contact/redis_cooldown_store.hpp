#pragma once
// The submission cooldown kept in Redis (or Valkey), so that several instances share one cooldown and a
// restart keeps it; the in-process table stands in while the store can't be reached.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "contact/cooldown_store.hpp"
#include "contact/limits.hpp"

struct redisContext;
struct redisReply;

namespace contact {

struct RedisAddress {
  std::string host;  // an IP address or a host name (looked up without a time limit: prefer an address)
  int port = 6379;
  int database = 0;
};

// "redis://host:port[/db]" (an IPv6 host in brackets; the port required), or an error quoting the text.
std::expected<RedisAddress, std::string> parseRedisAddress(std::string_view text);

struct RedisTimeouts {
  std::chrono::milliseconds connect = kCooldownStoreConnectTimeout;
  std::chrono::milliseconds command = kCooldownStoreCommandTimeout;
  std::chrono::milliseconds retry = kCooldownStoreRetryInterval;  // after a failure, how long until a new try
};

class RedisCooldownStore final : public CooldownStore {
 public:
  // Uses `fallback` while the store can't be reached; `fallback` must outlive the object. Connects lazily.
  RedisCooldownStore(RedisAddress address, CooldownStore& fallback, RedisTimeouts timeouts = {});
  ~RedisCooldownStore() override;
  RedisCooldownStore(const RedisCooldownStore&) = delete;
  RedisCooldownStore& operator=(const RedisCooldownStore&) = delete;

  // Each a key with a time to live: a reservation "SET ... pending NX PX <reservation limit>", a success
  // "SET ... done PX <cooldown>", a release deletes the key only while it is a reservation. Each call waits
  // at most the command time limit (plus the connect limit when it has to connect); when the store fails,
  // the call and those after it go to the fallback until a retry succeeds, and the change is logged once
  // each way. Thread-safe: each thread has a connection of its own.
  bool reserve(std::string_view key) override;
  void recordSuccess(std::string_view key) override;
  void release(std::string_view key) override;
  bool coolingDown(std::string_view key) const override;

  // Whether the calls go to the fallback now.
  bool fallingBack() const noexcept { return fallingBack_.load(); }

 private:
  struct Connection;
  enum class Verb { reserve, recordSuccess, release, coolingDown };
  enum class Reply { yes, no, failed };
  Reply run(Verb verb, std::string_view key) const;
  // This thread's connection, made when it has none or its last one broke (`fresh` then set).
  redisContext* connectionForThisThread(std::string& error, bool& fresh) const;
  static redisReply* issue(redisContext* context, Verb verb, const std::string& fullKey);
  void noteFailure(const std::string& error) const;
  void noteSuccess() const;
  bool mayTry() const noexcept;

  const RedisAddress address_;
  const std::string name_;  // "redis://host:port/db", for the log
  CooldownStore& fallback_;
  const RedisTimeouts timeouts_;
  mutable std::mutex connectionsMutex_;
  mutable std::unordered_map<std::thread::id, std::unique_ptr<Connection>>
      connections_;  // by connectionsMutex_
  mutable std::atomic<bool> fallingBack_{false};
  mutable std::atomic<std::chrono::steady_clock::rep> nextTry_{0};  // while falling back
};

}  // namespace contact
