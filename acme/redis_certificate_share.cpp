/*
 * Keeps one certificate in a Redis hash with the fields chain, key and version. put derives the
 * version from the chain, so a reader can ask for the short version first and fetch the rest only
 * when it differs from the one it has. What comes back from Redis is checked for type and size
 * before it is handed on.
 */
#include "acme/redis_certificate_share.hpp"

#include <openssl/evp.h>

#include <utility>

#include "acme/limits.hpp"

namespace acme {
namespace {

// A P-256 key in PEM is a quarter of a KiB; more is no key this side wrote.
constexpr std::size_t kMaxSharedKey = 16 * 1024;
// A version is 64 hex digits.
constexpr std::size_t kMaxVersion = 64;

}  // namespace

// SHA-256 of the chain text in lowercase hex, so the same chain gives the same version on every
// instance. The private key is not part of it.
std::string certificateVersion(const std::string& chainPem) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(chainPem.data(), chainPem.size(), digest, &length, EVP_sha256(), nullptr);
  constexpr std::string_view hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

RedisCertificateShare::RedisCertificateShare(std::shared_ptr<SharedStore> store)
    : store_(std::move(store)), key_(store_->key("certificate")) {}

std::expected<std::optional<std::string>, std::string> RedisCertificateShare::version() {
  auto reply = store_->command({"HGET", key_, "version"});
  if (!reply) return std::unexpected(reply.error());
  // A missing hash or field is answered with nil, which means that nothing is shared yet and is no
  // error.
  if (reply->type != net::RedisReply::Type::String) return std::nullopt;
  return reply->text.substr(0, kMaxVersion);
}

std::expected<std::optional<std::pair<SharedCertificate, std::string>>, std::string>
RedisCertificateShare::fetch() {
  // One command for all three fields, so they come from the same put and a chain is not paired
  // with the key of another.
  auto reply = store_->command({"HMGET", key_, "chain", "key", "version"});
  if (!reply) return std::unexpected(reply.error());
  const auto& fields = reply->elements;
  if (reply->type != net::RedisReply::Type::Array || fields.size() != 3)
    return std::unexpected("the shared certificate is not a hash of chain, key and version");
  // Chain and key both missing means no certificate has been shared; just one of them missing is
  // an error, caught by the loop below.
  if (fields[0].type == net::RedisReply::Type::Nil && fields[1].type == net::RedisReply::Type::Nil)
    return std::nullopt;
  for (const auto& field : fields)
    if (field.type != net::RedisReply::Type::String)
      return std::unexpected("the shared certificate lacks its chain, key or version");
  if (fields[0].text.size() > kMaxChainAnswer || fields[1].text.size() > kMaxSharedKey ||
      fields[2].text.size() > kMaxVersion)
    return std::unexpected("the shared certificate is larger than any this server writes");
  return std::pair{SharedCertificate{fields[0].text, fields[1].text}, fields[2].text};
}

std::expected<void, std::string> RedisCertificateShare::put(const SharedCertificate& certificate) {
  std::string version = certificateVersion(certificate.chainPem);
  auto reply = store_->command(
      {"HSET", key_, "chain", certificate.chainPem, "key", certificate.keyPem, "version", version});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace acme
