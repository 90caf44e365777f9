/*
 * Builds the signed request bodies sent to the CA and the texts derived from the account key.
 * signJws encodes header and payload separately, signs the two joined by a dot and wraps all three
 * in a JSON object. keyAuthorization joins a token to a thumbprint such as jwkThumbprint makes.
 */
#include "acme/jws.hpp"

#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>

#include "acme/base64url.hpp"

namespace acme {

std::string jwkThumbprint(std::string_view canonicalJwk) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(canonicalJwk.data()), canonicalJwk.size(), digest.data());
  // The raw digest bytes are encoded, not their hex form: 32 bytes become 43 characters.
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string keyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string out(token);
  out += '.';
  out += thumbprint;
  return out;
}

std::expected<std::string, std::string> signJws(const P256Key& key, const JwsHeader& header,
                                                std::string_view payload) {
  using nlohmann::json;
  json protectedHeader = {{"alg", "ES256"}, {"nonce", header.nonce}, {"url", header.url}};
  if (header.kid.empty()) {
    json jwk = json::parse(key.jwk(), nullptr, false);
    if (jwk.is_discarded()) return std::unexpected("the account key has no public form");
    protectedHeader["jwk"] = std::move(jwk);
  } else {
    protectedHeader["kid"] = header.kid;
  }
  // The nonce and URLs came from the CA: text that isn't UTF-8 is replaced rather than thrown on, and the CA
  // then refuses the request.
  std::string encodedHeader = base64url(protectedHeader.dump(-1, ' ', false, json::error_handler_t::replace));
  std::string encodedPayload = base64url(payload);
  // The signature covers the encoded strings exactly as sent, so the body below reuses them
  // instead of encoding again.
  auto signature = key.signEs256(encodedHeader + "." + encodedPayload);
  if (!signature) return std::unexpected(signature.error());
  json body = {
      {"protected", encodedHeader}, {"payload", encodedPayload}, {"signature", base64url(*signature)}};
  return body.dump();
}

}  // namespace acme
