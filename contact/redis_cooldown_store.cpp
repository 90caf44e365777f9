#include "contact/redis_cooldown_store.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>

#include "base/logger.hpp"
#include "contact/contact_counts.hpp"

namespace contact {
namespace {

constexpr std::string_view kKeyPrefix = "tarnwickholt:cooldown:";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kDone = "done";
// Deletes the key only while it holds a reservation, in one step on the server.
constexpr std::string_view kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

timeval timevalOf(std::chrono::milliseconds duration) {
  return {static_cast<time_t>(duration.count() / 1000),
          static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

std::string millisText(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

bool parseNumber(std::string_view text, int& value, int most) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 0 &&
         value <= most;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};

}  // namespace

std::expected<RedisAddress, std::string> parseRedisAddress(std::string_view text) {
  auto bad = [&] {
    return std::unexpected(
        std::string(1, '"').append(text).append("\" is not redis://host:port or redis://host:port/db"));
  };
  constexpr std::string_view kScheme = "redis://";
  if (!text.starts_with(kScheme)) return bad();
  std::string_view rest = text.substr(kScheme.size());
  std::string_view database;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    database = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (database.empty()) return bad();
  }
  RedisAddress address;
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = rest.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of("@[] ") != std::string_view::npos) return bad();
  address.host = host;
  if (!parseNumber(rest.substr(colon + 1), address.port, 65535) || address.port == 0) return bad();
  if (!database.empty() && !parseNumber(database, address.database, 1 << 20)) return bad();
  return address;
}

struct RedisCooldownStore::Connection {
  ~Connection() {
    if (context) redisFree(context);
  }
  redisContext* context = nullptr;
};

RedisCooldownStore::RedisCooldownStore(RedisAddress address, CooldownStore& fallback, RedisTimeouts timeouts)
    : address_(std::move(address)),
      name_("redis://" +
            (address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host) + ":" +
            std::to_string(address_.port) + "/" + std::to_string(address_.database)),
      fallback_(fallback),
      timeouts_(timeouts) {}

RedisCooldownStore::~RedisCooldownStore() = default;

bool RedisCooldownStore::mayTry() const noexcept {
  return !fallingBack_.load() ||
         std::chrono::steady_clock::now().time_since_epoch().count() >= nextTry_.load();
}

void RedisCooldownStore::noteFailure(const std::string& error) const {
  nextTry_ = (std::chrono::steady_clock::now() + timeouts_.retry).time_since_epoch().count();
  if (!fallingBack_.exchange(true)) {
    contactCounts().storeFellBack(std::chrono::system_clock::now());
    base::log(base::LogLevel::Warn,
              "Cooldown store " + name_ + " can't be reached (" + error + "): using the in-process table");
  }
}

void RedisCooldownStore::noteSuccess() const {
  if (fallingBack_.exchange(false)) {
    contactCounts().storeBack();
    base::log("Cooldown store " + name_ + " reached again: using it");
  }
}

redisContext* RedisCooldownStore::connectionForThisThread(std::string& error, bool& fresh) const {
  Connection* connection = nullptr;
  {
    std::lock_guard lock(connectionsMutex_);
    std::unique_ptr<Connection>& slot = connections_[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<Connection>();
    connection = slot.get();  // only this thread uses it, and the map keeps it where it is
  }
  if (connection->context != nullptr && connection->context->err == 0) return connection->context;
  if (connection->context != nullptr) {
    redisFree(connection->context);
    connection->context = nullptr;
  }
  redisContext* context =
      redisConnectWithTimeout(address_.host.c_str(), address_.port, timevalOf(timeouts_.connect));
  if (context == nullptr || context->err != 0) {
    error = context ? context->errstr : "out of memory";
    if (context) redisFree(context);
    return nullptr;
  }
  redisSetTimeout(context, timevalOf(timeouts_.command));
  if (address_.database != 0) {
    std::unique_ptr<redisReply, ReplyDeleter> selected(
        static_cast<redisReply*>(redisCommand(context, "SELECT %d", address_.database)));
    if (!selected || selected->type == REDIS_REPLY_ERROR) {
      error = selected ? std::string(selected->str, selected->len) : std::string(context->errstr);
      redisFree(context);
      return nullptr;
    }
  }
  connection->context = context;
  fresh = true;
  return context;
}

RedisCooldownStore::Reply RedisCooldownStore::run(Verb verb, std::string_view key) const {
  if (!mayTry()) return Reply::failed;
  std::string fullKey = std::string(kKeyPrefix) + std::string(key);
  for (int attempt = 0;; ++attempt) {
    std::string error;
    bool fresh = false;
    redisContext* context = connectionForThisThread(error, fresh);
    if (context == nullptr) {
      noteFailure(error);
      return Reply::failed;
    }
    std::unique_ptr<redisReply, ReplyDeleter> reply(issue(context, verb, fullKey));
    if (reply && reply->type != REDIS_REPLY_ERROR) {
      noteSuccess();
      if (reply->type == REDIS_REPLY_NIL) return Reply::no;
      if (reply->type == REDIS_REPLY_INTEGER) return reply->integer != 0 ? Reply::yes : Reply::no;
      return Reply::yes;  // the status "OK"
    }
    if (!reply && context->err == 0) context->err = REDIS_ERR_IO;  // connect afresh next time
    // A connection kept from earlier may have been closed by a store that restarted: one new try on a new
    // one.
    if (!reply && !fresh && attempt == 0) continue;
    noteFailure(reply ? std::string(reply->str, reply->len) : std::string(context->errstr));
    return Reply::failed;
  }
}

redisReply* RedisCooldownStore::issue(redisContext* context, Verb verb, const std::string& fullKey) {
  switch (verb) {
    case Verb::reserve: {
      std::string ttl = millisText(kReservationLimit);
      return static_cast<redisReply*>(redisCommand(context, "SET %b %b NX PX %s", fullKey.data(),
                                                   fullKey.size(), kPending.data(), kPending.size(),
                                                   ttl.c_str()));
    }
    case Verb::recordSuccess: {
      std::string ttl = millisText(submissionCooldown);
      return static_cast<redisReply*>(redisCommand(context, "SET %b %b PX %s", fullKey.data(), fullKey.size(),
                                                   kDone.data(), kDone.size(), ttl.c_str()));
    }
    case Verb::release:
      return static_cast<redisReply*>(redisCommand(context, "EVAL %b 1 %b %b", kReleaseScript.data(),
                                                   kReleaseScript.size(), fullKey.data(), fullKey.size(),
                                                   kPending.data(), kPending.size()));
    case Verb::coolingDown:
      break;
  }
  return static_cast<redisReply*>(redisCommand(context, "EXISTS %b", fullKey.data(), fullKey.size()));
}

bool RedisCooldownStore::reserve(std::string_view key) {
  Reply reply = run(Verb::reserve, key);
  if (reply == Reply::failed) return fallback_.reserve(key);
  return reply == Reply::yes;
}

void RedisCooldownStore::recordSuccess(std::string_view key) {
  if (run(Verb::recordSuccess, key) == Reply::failed) fallback_.recordSuccess(key);
}

void RedisCooldownStore::release(std::string_view key) {
  if (run(Verb::release, key) == Reply::failed) fallback_.release(key);
}

bool RedisCooldownStore::coolingDown(std::string_view key) const {
  Reply reply = run(Verb::coolingDown, key);
  if (reply == Reply::failed) return fallback_.coolingDown(key);
  return reply == Reply::yes;
}

}  // namespace contact
