#pragma once
// The challenge board of a single instance: the answers live in this process, guarded by one lock. Every
// entry is bounded (a token's length and characters, a name's length, a key authorization's length) and so
// is their number, so a manager that forgets to withdraw can't make it grow without end.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acme/challenge_board.hpp"

namespace acme {

// A CA's token is base64url of at least 128 random bits (22 characters); the public CAs send 43. Longer
// than this is no token of theirs.
inline constexpr std::size_t kMaxTokenLength = 128;
// The characters of base64url without padding, the only ones a token may hold (so a token is also a
// path segment as it is, with nothing to unescape).
inline constexpr std::string_view kTokenCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A key authorization is a token, ".", and a key's base64url SHA-256 thumbprint (43 characters).
inline constexpr std::size_t kMaxKeyAuthorizationLength = kMaxTokenLength + 1 + 64;
// A DNS name's longest text form.
inline constexpr std::size_t kMaxDomainLength = 253;
// Answers of one kind held at once: one per name of an order, and a certificate holds at most 100 names
// at the public CAs; more than this means answers are not being withdrawn.
inline constexpr std::size_t kMaxBoardEntries = 128;

// Whether `token` can be a challenge's token: 1 to kMaxTokenLength characters of kTokenCharacters.
bool isChallengeToken(std::string_view token) noexcept;

// Whether `text` can be a key authorization: a token, ".", and the thumbprint's base64url, at most
// kMaxKeyAuthorizationLength characters.
bool isKeyAuthorization(std::string_view text) noexcept;

// `name` in lower case when it can be a host name the CA validates (letters, digits, "-" and ".", at most
// kMaxDomainLength characters), else nullopt: names are compared without regard to case.
std::optional<std::string> normalizedDomain(std::string_view name);

class LocalChallengeBoard final : public ChallengeBoard {
 public:
  // A malformed token, name or key authorization, or one more entry on a full board, is not published
  // (and logged): the CA then finds no answer and the challenge fails, as it would with none published.
  void publishHttp(const std::string& token, const std::string& keyAuthorization) override;
  void withdrawHttp(const std::string& token) override;
  std::optional<std::string> httpAnswer(std::string_view token) const override;

  void publishTlsAlpn(const std::string& domain, const std::string& keyAuthorization) override;
  void withdrawTlsAlpn(const std::string& domain) override;
  std::optional<std::string> tlsAlpnAnswer(std::string_view domain) const override;

  // The answers held now, of both kinds. Thread-safe.
  std::size_t size() const;

 private:
  // Stores `value` under `key` in `answers` unless that would pass kMaxBoardEntries; false then.
  bool store(std::map<std::string, std::string, std::less<>>& answers, const std::string& key,
             const std::string& value);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> http_;     // token -> key authorization
  std::map<std::string, std::string, std::less<>> tlsAlpn_;  // lower-case name -> key authorization
};

}  // namespace acme
