#pragma once
// The signed requests ACME speaks (RFC 8555 section 6.2): JWS in its flattened JSON form, ES256, with the
// account's public key (newAccount) or its URL (everything after) in the protected header.

#include <expected>
#include <string>
#include <string_view>

#include "acme/p256_key.hpp"

namespace acme {

// The JWK thumbprint (RFC 7638) of a JWK already in its canonical form (required members only, sorted, no
// white space): base64url of its SHA-256 digest.
std::string jwkThumbprint(std::string_view canonicalJwk);

// What a challenge's answer holds for `token` (RFC 8555 section 8.1): the token, ".", the key's thumbprint.
std::string keyAuthorization(std::string_view token, std::string_view thumbprint);

struct JwsHeader {
  std::string url;    // the request's URL, which the CA checks against where it was sent
  std::string nonce;  // one the CA gave, used once
  std::string kid;    // the account's URL; "" to send the key itself as "jwk"
};

// The JWS of `payload` (a JSON text; "" for a POST-as-GET) signed by `key`, as the body of a POST with
// Content-Type application/jose+json.
std::expected<std::string, std::string> signJws(const P256Key& key, const JwsHeader& header,
                                                std::string_view payload);

}  // namespace acme
