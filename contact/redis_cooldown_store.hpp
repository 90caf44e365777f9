#pragma once
// The submission cooldown kept in Redis (or Valkey), so that several instances share one cooldown and a
// restart keeps it; the in-process table stands in while the store can't be reached. Every call to the store
// runs on threads of its own, never on a server thread's loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/work_pool.hpp"
#include "contact/cooldown_store.hpp"
#include "contact/limits.hpp"
#include "contact/pending_outcomes.hpp"
#include "contact/submission_table.hpp"
#include "net/redis_connection.hpp"
#include "net/redis_url.hpp"

namespace contact {

struct RedisStoreOptions {
  std::chrono::milliseconds connect = kCooldownStoreConnectTimeout;
  std::chrono::milliseconds command = kCooldownStoreCommandTimeout;
  std::chrono::milliseconds retry = kCooldownStoreRetryInterval;  // after a failure, how long until a new try
  std::chrono::milliseconds queueWait = kCooldownStoreQueueWait;
  std::string extraCaFile;  // rediss://: roots trusted besides the system's
};

class RedisCooldownStore final : public CooldownStore {
 public:
  // Uses `fallback` while the store can't be reached; `fallback` must outlive the object. Connects lazily.
  RedisCooldownStore(net::RedisUrl url, SubmissionTable& fallback, RedisStoreOptions options = {});
  // Writes what outcomes wait while the store answers, then ends its threads.
  ~RedisCooldownStore() override;
  RedisCooldownStore(const RedisCooldownStore&) = delete;
  RedisCooldownStore& operator=(const RedisCooldownStore&) = delete;

  // Asks the store once, on the calling thread (connecting, logging in, PING): its own message when it
  // refuses us (a wrong password, a database out of range); when it can't be reached, that is logged and the
  // in-process table used, as after any failure.
  std::expected<void, std::string> check();

  // Each a key with a time to live: a reservation "SET ... pending NX PX <reservation limit>", a success
  // "SET ... done PX <what is left of the cooldown>", a release deletes the key only while it is a
  // reservation. A reservation is awaited (queued for a store thread, at most the queue wait, then the
  // connect and command limits); the outcomes are written by a thread of their own, again and again while the
  // store is away, so that a success stands on every instance once it is back. A success is noted in the
  // in-process table as well, for the time the store is away. When the store fails, calls go to the fallback
  // until a retry succeeds, and the change is logged once each way. Thread-safe.
  base::Task<bool> reserve(std::string key) override;
  void recordSuccess(std::string_view key) override;
  void release(std::string_view key) override;

  // Whether the calls go to the fallback now.
  bool fallingBack() const noexcept { return fallingBack_.load(); }
  // Waits until every outcome given so far has been written (or had nothing left to write), at most `limit`;
  // whether it has.
  bool waitUntilWritten(std::chrono::milliseconds limit);

 private:
  enum class Verb { reserve, recordSuccess, release };
  enum class Reply { yes, no, failed };
  Reply run(Verb verb, std::string_view key, std::chrono::milliseconds timeToLive = {});
  // This thread's connection, made when it has none or its last one broke (`fresh` then set).
  net::RedisConnection* connectionForThisThread(std::string& error, bool& fresh);
  net::RedisConnectOptions connectOptions() const;
  void noteFailure(const std::string& error);
  void noteSuccess();
  bool mayTry() const noexcept;
  void keepOutcome(PendingOutcomes::Outcome outcome);  // under writerMutex_
  bool write(const PendingOutcomes::Outcome& outcome);
  void writeOutcomes() noexcept;

  const net::RedisUrl url_;
  const std::string name_;  // the URL with its password masked, for the log
  SubmissionTable& fallback_;
  const RedisStoreOptions options_;
  std::mutex connectionsMutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<net::RedisConnection>> connections_;  // by the mutex
  std::atomic<bool> fallingBack_{false};
  std::atomic<std::chrono::steady_clock::rep> nextTry_{0};  // while falling back

  std::mutex writerMutex_;
  std::condition_variable writerWake_;
  std::condition_variable written_;
  PendingOutcomes pending_;     // by writerMutex_
  bool writing_ = false;        // an outcome taken from pending_ is being written; by writerMutex_
  bool stopping_ = false;       // by writerMutex_
  bool droppedLogged_ = false;  // since the store was last reached; by writerMutex_
  std::thread writer_;
  // Last, so that it ends first: its work uses the members above.
  base::WorkPool pool_;
};

}  // namespace contact
