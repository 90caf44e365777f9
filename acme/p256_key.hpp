#pragma once
// An ECDSA key on the curve P-256: the account's key, which signs every request to the CA (JWS ES256), and
// each certificate's key.

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace acme {

class P256Key {
 public:
  // A fresh key from the system's random source.
  static std::expected<P256Key, std::string> generate();
  // The key a PEM private key holds; a message when it holds none, or a key of another kind or curve.
  static std::expected<P256Key, std::string> fromPem(std::string_view pem);

  // The private key as unencrypted PKCS #8 PEM.
  std::string pem() const;
  // The public key as a JWK with only its required members, in the lexicographic order and without white
  // space that a thumbprint hashes (RFC 7638): {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  std::string jwk() const;
  // The ES256 signature of `data`: SHA-256, ECDSA, and r and s of 32 bytes each, one after the other (RFC
  // 7518).
  std::expected<std::string, std::string> signEs256(std::string_view data) const;

  // The key for OpenSSL calls; owned by this object.
  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const noexcept;
  };
  explicit P256Key(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The last OpenSSL error as text, for a message; `what` when OpenSSL gave none.
std::string opensslError(std::string_view what);

}  // namespace acme
