/*
 * Keeps the answers of the two challenge kinds in separate maps, so a token and a domain with the
 * same text can't collide. Publishing adds or replaces an entry and withdrawing removes it, while
 * lookups hand back copies. One mutex covers both maps and both counters, so a test may read while
 * another thread publishes.
 */
#include "memory_board.hpp"

namespace acmetest {

void MemoryBoard::publishHttp(const std::string& token, const std::string& keyAuthorization) {
  std::lock_guard lock(mutex_);
  http_[token] = keyAuthorization;
  // Counts calls, not entries: publishing one token twice leaves one entry but adds two here, and
  // withdrawing takes nothing off.
  ++publications_;
}

void MemoryBoard::withdrawHttp(const std::string& token) {
  std::lock_guard lock(mutex_);
  http_.erase(token);
}

std::optional<std::string> MemoryBoard::httpAnswer(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto found = http_.find(token);
  if (found == http_.end()) return std::nullopt;
  return found->second;
}

void MemoryBoard::publishTlsAlpn(const std::string& domain, const std::string& keyAuthorization) {
  std::lock_guard lock(mutex_);
  tlsAlpn_[domain] = keyAuthorization;
  ++publications_;
  ++tlsAlpnPublications_;
}

void MemoryBoard::withdrawTlsAlpn(const std::string& domain) {
  std::lock_guard lock(mutex_);
  tlsAlpn_.erase(domain);
}

std::optional<std::string> MemoryBoard::tlsAlpnAnswer(std::string_view domain) const {
  std::lock_guard lock(mutex_);
  auto found = tlsAlpn_.find(domain);
  if (found == tlsAlpn_.end()) return std::nullopt;
  return found->second;
}

std::size_t MemoryBoard::published() const {
  std::lock_guard lock(mutex_);
  return http_.size() + tlsAlpn_.size();
}

int MemoryBoard::publications() const {
  std::lock_guard lock(mutex_);
  return publications_;
}

int MemoryBoard::tlsAlpnPublications() const {
  std::lock_guard lock(mutex_);
  return tlsAlpnPublications_;
}

}  // namespace acmetest
