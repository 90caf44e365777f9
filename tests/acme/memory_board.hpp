#pragma once
// A challenge board in memory for the tests: what is published now, and how often anything was.

#include <map>
#include <mutex>
#include <string>

#include "acme/challenge_board.hpp"

namespace acmetest {

class MemoryBoard final : public acme::ChallengeBoard {
 public:
  void publishHttp(const std::string& token, const std::string& keyAuthorization) override;
  void withdrawHttp(const std::string& token) override;
  std::optional<std::string> httpAnswer(std::string_view token) const override;
  void publishTlsAlpn(const std::string& domain, const std::string& keyAuthorization) override;
  void withdrawTlsAlpn(const std::string& domain) override;
  std::optional<std::string> tlsAlpnAnswer(std::string_view domain) const override;

  // Answers up now, of both kinds.
  std::size_t published() const;
  // Answers ever published, of both kinds.
  int publications() const;
  // TLS-ALPN-01 answers ever published.
  int tlsAlpnPublications() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> http_;
  std::map<std::string, std::string, std::less<>> tlsAlpn_;
  int publications_ = 0;
  int tlsAlpnPublications_ = 0;
};

}  // namespace acmetest
