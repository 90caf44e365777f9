#include "acme/shared_challenge_board.hpp"

#include <random>
#include <utility>

#include "base/logger.hpp"

namespace acme {
namespace {

constexpr std::string_view kHttpField = "http-01:";
constexpr std::string_view kTlsAlpnField = "tls-alpn-01:";
// Answers of both kinds the store may hold for the site, as a local board holds of each.
constexpr std::size_t kMaxSharedAnswers = 2 * kMaxBoardEntries;

// Writes one answer (KEYS[1] the answers, KEYS[2] the version; ARGV[1] the field, ARGV[2] the answer,
// ARGV[3] the most answers, ARGV[4] the time to live in ms, ARGV[5] the new version), unless the hash is
// full. The version is random rather than counted, so that a mirror never takes a new set for one it saw.
constexpr std::string_view kPublishScript =
    "if redis.call('hexists', KEYS[1], ARGV[1]) == 0 and redis.call('hlen', KEYS[1]) >= tonumber(ARGV[3]) "
    "then return 0 end "
    "redis.call('hset', KEYS[1], ARGV[1], ARGV[2]) "
    "redis.call('pexpire', KEYS[1], ARGV[4]) "
    "redis.call('set', KEYS[2], ARGV[5], 'PX', ARGV[4]) "
    "return 1";
// Removes one answer (ARGV[1] the field, ARGV[2] the time to live, ARGV[3] the new version); with the last
// one gone, the version goes too, and the mirrors are idle again.
constexpr std::string_view kWithdrawScript =
    "redis.call('hdel', KEYS[1], ARGV[1]) "
    "if redis.call('hlen', KEYS[1]) == 0 then redis.call('del', KEYS[2]) "
    "else redis.call('set', KEYS[2], ARGV[3], 'PX', ARGV[2]) end "
    "return 1";

std::string freshVersion() {
  static thread_local std::mt19937_64 random(std::random_device{}());
  return std::to_string(random()) + std::to_string(random());
}

// Counts of what was copied in one round, each kind held to a local board's bound.
struct Copied {
  std::size_t http = 0;
  std::size_t tlsAlpn = 0;
};

// The answer a field of the store names, checked as a local board checks what it is given; false when it
// is not one, or one too many of its kind.
bool copyInto(LocalChallengeBoard& board, Copied& copied, std::string_view field, const std::string& value) {
  if (!isKeyAuthorization(value)) return false;
  if (field.starts_with(kHttpField)) {
    std::string token(field.substr(kHttpField.size()));
    if (!isChallengeToken(token) || !value.starts_with(token + ".") || copied.http >= kMaxBoardEntries)
      return false;
    board.publishHttp(token, value);
    ++copied.http;
    return true;
  }
  if (field.starts_with(kTlsAlpnField)) {
    auto name = normalizedDomain(field.substr(kTlsAlpnField.size()));
    if (!name || copied.tlsAlpn >= kMaxBoardEntries) return false;
    board.publishTlsAlpn(*name, value);
    ++copied.tlsAlpn;
    return true;
  }
  return false;
}

}  // namespace

SharedChallengeBoard::SharedChallengeBoard(std::shared_ptr<SharedStore> store, MirrorTiming timing)
    : store_(std::move(store)),
      timing_(timing),
      answersKey_(store_->key("answers")),
      versionKey_(store_->key("answers-version")),
      copied_(std::make_shared<LocalChallengeBoard>()) {
  thread_ = std::thread([this] {
    while (stop_.sleepFor(timing_.interval)) mirror();
  });
}

SharedChallengeBoard::~SharedChallengeBoard() {
  stop_.stop();
  if (thread_.joinable()) thread_.join();
}

void SharedChallengeBoard::share(const std::string& field, const std::string& keyAuthorization) {
  std::string ttl = std::to_string(kSharedAnswerTimeToLive.count());
  std::string most = std::to_string(kMaxSharedAnswers);
  auto written = store_->command({"EVAL", kPublishScript, "2", answersKey_, versionKey_, field,
                                  keyAuthorization, most, ttl, freshVersion()});
  if (!written) {
    base::log(base::LogLevel::Warn, "acme: the answer for " + field + " is not shared (" + written.error() +
                                        "): only this instance answers it");
    return;
  }
  if (written->type == net::RedisReply::Type::Integer && written->integer == 0) {
    base::log(base::LogLevel::Error, "acme: the answer for " + field + " is not shared: the store holds " +
                                         std::to_string(kMaxSharedAnswers) + " answers already");
    return;
  }
  (void)stop_.sleepFor(timing_.settle);
}

void SharedChallengeBoard::unshare(const std::string& field) {
  std::string ttl = std::to_string(kSharedAnswerTimeToLive.count());
  (void)store_->command({"EVAL", kWithdrawScript, "2", answersKey_, versionKey_, field, ttl, freshVersion()});
  // This instance's own copy of it goes at once too, not at the mirror's next round.
  mirror();
}

void SharedChallengeBoard::publishHttp(const std::string& token, const std::string& keyAuthorization) {
  own_.publishHttp(token, keyAuthorization);
  if (own_.httpAnswer(token) == keyAuthorization) share(std::string(kHttpField) + token, keyAuthorization);
}

void SharedChallengeBoard::withdrawHttp(const std::string& token) {
  bool had = own_.httpAnswer(token).has_value();
  own_.withdrawHttp(token);
  if (had) unshare(std::string(kHttpField) + token);
}

std::optional<std::string> SharedChallengeBoard::httpAnswer(std::string_view token) const {
  if (auto answer = own_.httpAnswer(token)) return answer;
  std::shared_ptr<const LocalChallengeBoard> copied;
  {
    std::lock_guard lock(mirrorMutex_);
    copied = copied_;
  }
  return copied->httpAnswer(token);
}

void SharedChallengeBoard::publishTlsAlpn(const std::string& domain, const std::string& keyAuthorization) {
  own_.publishTlsAlpn(domain, keyAuthorization);
  auto name = normalizedDomain(domain);
  if (name && own_.tlsAlpnAnswer(*name) == keyAuthorization)
    share(std::string(kTlsAlpnField) + *name, keyAuthorization);
}

void SharedChallengeBoard::withdrawTlsAlpn(const std::string& domain) {
  auto name = normalizedDomain(domain);
  if (!name) return;
  bool had = own_.tlsAlpnAnswer(*name).has_value();
  own_.withdrawTlsAlpn(*name);
  if (had) unshare(std::string(kTlsAlpnField) + *name);
}

std::optional<std::string> SharedChallengeBoard::tlsAlpnAnswer(std::string_view domain) const {
  if (auto answer = own_.tlsAlpnAnswer(domain)) return answer;
  std::shared_ptr<const LocalChallengeBoard> copied;
  {
    std::lock_guard lock(mirrorMutex_);
    copied = copied_;
  }
  return copied->tlsAlpnAnswer(domain);
}

std::size_t SharedChallengeBoard::mirrored() const {
  std::lock_guard lock(mirrorMutex_);
  return copied_->size();
}

void SharedChallengeBoard::mirrorNow() { mirror(); }

// One round: the version first (missing while no order runs anywhere), and the answers only when it
// changed. A store that can't be reached leaves the copies as they are: they only ever help the CA.
void SharedChallengeBoard::mirror() {
  std::lock_guard round(roundMutex_);
  auto version = store_->command({"GET", versionKey_});
  if (!version) return;
  if (version->type != net::RedisReply::Type::String) {
    if (seenVersion_.empty()) return;
    seenVersion_.clear();
    std::lock_guard lock(mirrorMutex_);
    copied_ = std::make_shared<LocalChallengeBoard>();
    return;
  }
  if (version->text == seenVersion_) return;
  auto answers = store_->command({"HGETALL", answersKey_});
  if (!answers || answers->type != net::RedisReply::Type::Array) return;
  auto fresh = std::make_shared<LocalChallengeBoard>();
  std::size_t refused = 0;
  Copied copied;
  const auto& items = answers->elements;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].type != net::RedisReply::Type::String ||
        items[i + 1].type != net::RedisReply::Type::String ||
        !copyInto(*fresh, copied, items[i].text, items[i + 1].text))
      ++refused;
  }
  if (refused > 0 && refusedLogged_ != version->text) {
    refusedLogged_ = version->text;
    base::log(base::LogLevel::Warn, "acme: the shared store holds " + std::to_string(refused) +
                                        " answers that are not well-formed or too many; they are not served");
  }
  seenVersion_ = version->text;
  std::lock_guard lock(mirrorMutex_);
  copied_ = std::move(fresh);
}

}  // namespace acme
