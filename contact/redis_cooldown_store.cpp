/*
 * Carries the cooldown to Redis along two paths. A reservation goes from reserve through the pool
 * to run, and its answer resumes the waiting task; an outcome goes from recordSuccess or release
 * into pending_, from where the writer thread passes it to write and run. run reports how each
 * command it sends ended to noteSuccess or noteFailure, and the two atomics these set decide in
 * mayTry whether the next call goes to the store or is turned away at once.
 */
#include "contact/redis_cooldown_store.hpp"

#include <pthread.h>

#include <functional>
#include <utility>

#include "base/await_callback.hpp"
#include "base/logger.hpp"
#include "contact/contact_counts.hpp"

namespace contact {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeyPrefix = "tarnwickholt:cooldown:";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kDone = "done";
// Deletes the key only while it holds a reservation, in one step on the server.
constexpr std::string_view kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
constexpr const char* kThreadName = "cooldown-store";

std::string millisText(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

RedisCooldownStore::RedisCooldownStore(net::RedisUrl url, SubmissionTable& fallback,
                                       RedisStoreOptions options)
    : url_(std::move(url)),
      name_(url_.masked()),
      fallback_(fallback),
      options_(std::move(options)),
      pool_(kCooldownStoreThreads, kCooldownStoreQueue, kThreadName) {
  // Started in the body, when every member that the writer's loop uses has been built.
  writer_ = std::thread([this] { writeOutcomes(); });
}

RedisCooldownStore::~RedisCooldownStore() {
  {
    // Set under the mutex, so that the writer can't read the old value and then go to sleep after
    // the wake below. The lock is given up before the join because the writer needs it to finish.
    std::lock_guard lock(writerMutex_);
    stopping_ = true;
  }
  writerWake_.notify_all();
  writer_.join();
}

net::RedisConnectOptions RedisCooldownStore::connectOptions() const {
  return {options_.connect, options_.command, options_.extraCaFile};
}

bool RedisCooldownStore::mayTry() const noexcept {
  // If retry were 5 s, a failure at 100 s would turn calls away until 105 s; from then on callers
  // try again, and the first success ends the fallback.
  return !fallingBack_.load() || Clock::now().time_since_epoch().count() >= nextTry_.load();
}

void RedisCooldownStore::noteFailure(const std::string& error) {
  // Stored before the flag is raised: a thread that sees fallingBack_ set then also sees this
  // time, not the initial zero, which would let it through.
  nextTry_ = (Clock::now() + options_.retry).time_since_epoch().count();
  // exchange gives the old value, so of several threads failing together only one counts and logs
  // the change.
  if (!fallingBack_.exchange(true)) {
    contactCounts().storeFellBack(std::chrono::system_clock::now());
    base::log(base::LogLevel::Warn,
              "Cooldown store " + name_ + " can't be reached (" + error + "): using the in-process table");
  }
}

void RedisCooldownStore::noteSuccess() {
  if (fallingBack_.exchange(false)) {
    contactCounts().storeBack();
    base::log("Cooldown store " + name_ + " reached again: using it");
    writerWake_.notify_all();  // what waited to be written goes now
  }
}

std::expected<void, std::string> RedisCooldownStore::check() {
  std::string problem;
  if (auto connection = net::RedisConnection::open(url_, connectOptions()); connection) {
    auto reply = (*connection)->command({"PING"});
    if (reply && reply->type == net::RedisReply::Type::Error)
      return std::unexpected(name_ + ": PING: " + reply->text);
    if (reply) return {};
    problem = reply.error();
  } else if (connection.error().kind == net::RedisFailure::Kind::Refused) {
    return std::unexpected(name_ + ": " + connection.error().message);
  } else {
    problem = connection.error().message;
  }
  // Being out of reach is no error for the caller. Noting it here lets reservations within the
  // retry time go straight to the table instead of waiting for a connection first.
  noteFailure(problem);
  return {};
}

net::RedisConnection* RedisCooldownStore::connectionForThisThread(std::string& error, bool& fresh) {
  std::unique_ptr<net::RedisConnection>* slot = nullptr;
  {
    std::lock_guard lock(connectionsMutex_);
    slot = &connections_[std::this_thread::get_id()];  // only this thread uses it; the map keeps it in place
  }
  if (*slot && !(*slot)->broken()) return slot->get();
  slot->reset();
  // Opened outside the mutex, since connecting may block and would hold up the other threads'
  // lookups. The slot was emptied before, so after a failure the next call opens anew.
  auto opened = net::RedisConnection::open(url_, connectOptions());
  if (!opened) {
    error = opened.error().message;
    return nullptr;
  }
  *slot = std::move(*opened);
  fresh = true;
  return slot->get();
}

RedisCooldownStore::Reply RedisCooldownStore::run(Verb verb, std::string_view key,
                                                  std::chrono::milliseconds timeToLive) {
  // Also asked for work that has waited in the pool: once one command has failed, those queued
  // behind it fail at once instead of each running into its own time-out.
  if (!mayTry()) return Reply::failed;
  std::string fullKey = std::string(kKeyPrefix) + std::string(key);
  for (int attempt = 0;; ++attempt) {
    std::string error;
    bool fresh = false;
    net::RedisConnection* connection = connectionForThisThread(error, fresh);
    if (connection == nullptr) {
      noteFailure(error);
      return Reply::failed;
    }
    std::expected<net::RedisReply, std::string> reply;
    switch (verb) {
      case Verb::reserve:
        // NX sets the key only when it is absent, so of several instances asking at once one gets
        // "OK" and the others nil, which becomes Reply::no. PX lets the reservation lapse if no
        // outcome ever follows.
        reply = connection->command({"SET", fullKey, kPending, "NX", "PX", millisText(kReservationLimit)});
        break;
      case Verb::recordSuccess:
        // Without NX, so that the success replaces the reservation and its time to live.
        reply = connection->command({"SET", fullKey, kDone, "PX", millisText(timeToLive)});
        break;
      case Verb::release:
        // The "1" is the number of keys: fullKey becomes KEYS[1] and kPending ARGV[1]. A plain DEL
        // would also remove a success and end its cooldown early.
        reply = connection->command({"EVAL", kReleaseScript, "1", fullKey, kPending});
        break;
    }
    if (reply && reply->type != net::RedisReply::Type::Error) {
      noteSuccess();
      if (reply->type == net::RedisReply::Type::Nil) return Reply::no;
      // Integers come from the release script: 1 when it deleted the key, 0 when there was no
      // reservation to delete. write takes both as done.
      if (reply->type == net::RedisReply::Type::Integer) return reply->integer != 0 ? Reply::yes : Reply::no;
      return Reply::yes;  // the status "OK"
    }
    // A connection kept from earlier may have been closed by a store that restarted: one new try on a new
    // one. A time-out is not tried again: the store is slow, and the caller waits long enough.
    if (!reply && !fresh && attempt == 0 && connection->closedByServer()) continue;
    noteFailure(reply ? reply->text : reply.error());
    return Reply::failed;
  }
}

base::Task<bool> RedisCooldownStore::reserve(std::string key) {
  // While the store is away the in-process table answers, without a detour through a thread.
  if (!mayTry()) co_return fallback_.reserveNow(key);
  std::function<void(base::Report<Reply>)> start = [this, key](base::Report<Reply> report) {
    Clock::time_point queued = Clock::now();
    bool taken = pool_.trySubmit([this, key, queued, report] {
      // Waited too long behind a slow store: the visitor is not kept waiting longer.
      report(Clock::now() - queued > options_.queueWait ? Reply::failed : run(Verb::reserve, key));
    });
    // A full queue takes no work, so the report has to come from here, or nothing would resume the
    // waiting task.
    if (!taken) report(Reply::failed);
  };
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  base::Task<Reply> waiting = base::awaitCallback<Reply>(std::move(start));
  Reply reply = co_await waiting;
  // Only a failure turns to the table; a plain no from the store stands, even if the table would
  // allow the key.
  if (reply == Reply::failed) co_return fallback_.reserveNow(key);
  co_return reply == Reply::yes;
}

void RedisCooldownStore::recordSuccess(std::string_view key) {
  // Taken before the lock, so that waiting for it doesn't move the start of the cooldown.
  Clock::time_point now = Clock::now();
  fallback_.recordSuccess(key);
  std::lock_guard lock(writerMutex_);
  keepOutcome({std::string(key), PendingOutcomes::Kind::Success, now});
  writerWake_.notify_all();
}

void RedisCooldownStore::release(std::string_view key) {
  Clock::time_point now = Clock::now();
  fallback_.release(key);  // the reservation may have been made there
  std::lock_guard lock(writerMutex_);
  keepOutcome({std::string(key), PendingOutcomes::Kind::Release, now});
  writerWake_.notify_all();
}

void RedisCooldownStore::keepOutcome(PendingOutcomes::Outcome outcome) {
  // add returns false when it had to drop the oldest. The warning comes once, until writeOutcomes
  // has written an outcome and clears the flag.
  if (pending_.add(std::move(outcome)) || droppedLogged_) return;
  droppedLogged_ = true;
  base::log(base::LogLevel::Warn, "Cooldown store " + name_ + ": more than " +
                                      std::to_string(kMaxPendingOutcomes) +
                                      " outcomes wait to be written, the oldest are dropped");
}

bool RedisCooldownStore::write(const PendingOutcomes::Outcome& outcome) {
  if (outcome.kind == PendingOutcomes::Kind::Release) return run(Verb::release, outcome.key) != Reply::failed;
  // The cooldown runs from the success, not from the time the store heard of it.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(submissionCooldown - (Clock::now() - outcome.at));
  // If the cooldown were 60 s, a success 45 s old would be written with 15 s to live, and one 70 s
  // old not at all: it blocks nobody any more, and Redis refuses a PX of zero or less.
  if (left.count() <= 0) return true;
  return run(Verb::recordSuccess, outcome.key, left) != Reply::failed;
}

bool RedisCooldownStore::waitUntilWritten(std::chrono::milliseconds limit) {
  std::unique_lock lock(writerMutex_);
  // pending_ alone is not enough: the outcome being written has already been taken out of it.
  return written_.wait_for(lock, limit, [this] { return pending_.empty() && !writing_; });
}

void RedisCooldownStore::writeOutcomes() noexcept {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  std::unique_lock lock(writerMutex_);
  for (;;) {
    // stopping_ is looked at only once nothing is pending, so a stop first drains what the store
    // still takes.
    if (pending_.empty()) {
      written_.notify_all();
      if (stopping_) return;
      writerWake_.wait(lock);
      continue;
    }
    if (!mayTry()) {
      // At a stop, what the store can't take now stays in the in-process table alone.
      if (stopping_) return;
      // Sleeps until the next try is due, or less when a reservation reaches the store first and
      // noteSuccess wakes the writer.
      writerWake_.wait_until(lock, Clock::time_point(Clock::duration(nextTry_.load())));
      continue;
    }
    PendingOutcomes::Outcome outcome = *pending_.takeOldest();
    writing_ = true;
    // Unlocked during the network call, or recordSuccess and release would block their callers for
    // as long as the store takes.
    lock.unlock();
    bool written = write(outcome);
    lock.lock();
    writing_ = false;
    if (written) {
      droppedLogged_ = false;
    } else {
      // Goes back under the same lock that cleared writing_, so waitUntilWritten never sees the
      // table empty in between.
      keepOutcome(std::move(outcome));
    }
  }
}

}  // namespace contact
