/*
 * Keeps challenge answers in two maps, one by token and one by lower-case name, filled as an order
 * runs and read by the listeners. Published and looked-up keys are checked before the lock is
 * taken, and one mutex guards both maps. A refused publish is logged and not reported to the
 * caller.
 */
#include "acme/local_challenge_board.hpp"

#include <algorithm>

#include "base/logger.hpp"

namespace acme {

namespace {

// ASCII only and independent of the locale. Other bytes pass unchanged, and isNameCharacter then
// refuses them.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isNameCharacter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool isKeyAuthorization(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxKeyAuthorizationLength) return false;
  // Splits at the first dot. A dot is no token character, so a second one fails the check of the
  // right part: "a.b.c" is refused, as are ".b" and "a.".
  std::size_t dot = text.find('.');
  return dot != std::string_view::npos && isChallengeToken(text.substr(0, dot)) &&
         isChallengeToken(text.substr(dot + 1));
}

bool isChallengeToken(std::string_view token) noexcept {
  return !token.empty() && token.size() <= kMaxTokenLength &&
         token.find_first_not_of(kTokenCharacters) == std::string_view::npos;
}

std::optional<std::string> normalizedDomain(std::string_view name) {
  if (name.empty() || name.size() > kMaxDomainLength) return std::nullopt;
  std::string normalized(name);
  std::transform(normalized.begin(), normalized.end(), normalized.begin(), lower);
  if (!std::all_of(normalized.begin(), normalized.end(), isNameCharacter)) return std::nullopt;
  return normalized;
}

bool LocalChallengeBoard::store(std::map<std::string, std::string, std::less<>>& answers,
                                const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  auto found = answers.find(key);
  // Replacing an entry doesn't grow the map, so it works on a full board too. The limit counts one
  // map: 128 tokens and 128 names can be held together.
  if (found != answers.end()) {
    found->second = value;
    return true;
  }
  if (answers.size() >= kMaxBoardEntries) return false;
  answers.emplace(key, value);
  return true;
}

void LocalChallengeBoard::publishHttp(const std::string& token, const std::string& keyAuthorization) {
  // The prefix check ties the answer to its own token: for token "ab", "abc.x" is refused although
  // it is well formed.
  if (!isChallengeToken(token) || !isKeyAuthorization(keyAuthorization) ||
      !keyAuthorization.starts_with(token + ".")) {
    base::log(base::LogLevel::Error,
              "ACME: an HTTP-01 answer with a malformed token or key authorization "
              "was not published");
    return;
  }
  if (!store(http_, token, keyAuthorization))
    base::log(base::LogLevel::Error, "ACME: the HTTP-01 answer for token " + token + " was not published: " +
                                         std::to_string(kMaxBoardEntries) + " answers are published already");
}

void LocalChallengeBoard::withdrawHttp(const std::string& token) {
  std::lock_guard lock(mutex_);
  http_.erase(token);
}

std::optional<std::string> LocalChallengeBoard::httpAnswer(std::string_view token) const {
  if (!isChallengeToken(token)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = http_.find(token);
  if (found == http_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a withdrawal on another thread can't pull the text
  // away from the reader.
  return found->second;
}

void LocalChallengeBoard::publishTlsAlpn(const std::string& domain, const std::string& keyAuthorization) {
  auto name = normalizedDomain(domain);
  if (!name || !isKeyAuthorization(keyAuthorization)) {
    base::log(base::LogLevel::Error,
              "ACME: a TLS-ALPN-01 answer with a malformed name or key "
              "authorization was not published");
    return;
  }
  if (!store(tlsAlpn_, *name, keyAuthorization))
    base::log(base::LogLevel::Error, "ACME: the TLS-ALPN-01 answer for " + *name + " was not published: " +
                                         std::to_string(kMaxBoardEntries) + " answers are published already");
}

void LocalChallengeBoard::withdrawTlsAlpn(const std::string& domain) {
  auto name = normalizedDomain(domain);
  // publishTlsAlpn stores nothing under a malformed name, so there is nothing to remove.
  if (!name) return;
  std::lock_guard lock(mutex_);
  tlsAlpn_.erase(*name);
}

std::optional<std::string> LocalChallengeBoard::tlsAlpnAnswer(std::string_view domain) const {
  auto name = normalizedDomain(domain);
  if (!name) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = tlsAlpn_.find(*name);
  if (found == tlsAlpn_.end()) return std::nullopt;
  return found->second;
}

std::size_t LocalChallengeBoard::size() const {
  std::lock_guard lock(mutex_);
  return http_.size() + tlsAlpn_.size();
}

}  // namespace acme
