/*
 * Makes, reads, writes and signs with P-256 keys through OpenSSL. A key enters through generate or
 * fromPem, which wrap the raw pointer in a P256Key that frees it; pem, jwk and signEs256 only read
 * it. Signing and key creation report failure as text drawn from OpenSSL's error queue, while pem
 * and jwk report it as an empty string, which their callers have to check for.
 */
#include "acme/p256_key.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstring>

#include "acme/base64url.hpp"

namespace acme {
namespace {

constexpr std::size_t kCoordinate = 32;  // bytes of one P-256 coordinate, and of r and of s

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The key type is checked first, since only an EC key has a curve to compare. OpenSSL reports
// P-256 under the name prime256v1, also for a key generated as "P-256".
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  std::array<char, 64> group{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &length) !=
      1)
    return false;
  return std::string_view(group.data(), length) == "prime256v1";
}

}  // namespace

// Takes the oldest entry of the thread's error queue and drops the rest, so that leftovers don't
// turn up in the message of a later, unrelated failure.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(what) + " (" + text.data() + ")";
}

void P256Key::Free::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

std::expected<P256Key, std::string> P256Key::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::unexpected(opensslError("could not make a P-256 key"));
  return P256Key(key);
}

std::expected<P256Key, std::string> P256Key::fromPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(opensslError("out of memory"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return std::unexpected(opensslError("no private key in PEM form"));
  // Owned before the curve is checked, so that a key refused below is freed on return.
  P256Key owned(key);
  // A read that succeeded can still leave entries in the queue; they would otherwise be blamed for
  // a later failure.
  ERR_clear_error();
  if (!isP256(key)) return std::unexpected("the key is not an ECDSA key on P-256");
  return owned;
}

std::string P256Key::pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  // The bytes belong to the BIO and go away with it, so they are copied out into the string.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string P256Key::jwk() const {
  // The uncompressed point: 0x04, then x and y.
  std::array<unsigned char, 1 + 2 * kCoordinate> point{};
  std::size_t length = 0;
  // Only the uncompressed form is taken: 1 + 32 + 32 = 65 bytes starting with 0x04. Both
  // coordinates keep their full 32 bytes, leading zeros included, as a JWK requires.
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != point.size() || point[0] != 0x04)
    return {};
  auto* bytes = reinterpret_cast<const char*>(point.data());
  std::string x = base64url(std::string_view(bytes + 1, kCoordinate));
  std::string y = base64url(std::string_view(bytes + 1 + kCoordinate, kCoordinate));
  return R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})";
}

std::expected<std::string, std::string> P256Key::signEs256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1)
    return std::unexpected(opensslError("could not start a signature"));
  std::size_t length = 0;
  auto* input = reinterpret_cast<const unsigned char*>(data.data());
  // With no output buffer this call only asks for the largest size the signature can have.
  if (EVP_DigestSign(context.get(), nullptr, &length, input, data.size()) != 1)
    return std::unexpected(opensslError("could not sign"));
  std::string der(length, '\0');
  // Sets length to the bytes really written, which may be fewer than der holds; the parse below
  // therefore goes by length and not by der.size().
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, input,
                     data.size()) != 1)
    return std::unexpected(opensslError("could not sign"));
  // OpenSSL gives the DER form (a SEQUENCE of two INTEGERs); JWS wants r and s at their full width.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), ECDSA_SIG_free);
  if (!signature) return std::unexpected(opensslError("could not read the signature"));
  std::string raw(2 * kCoordinate, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // DER drops leading zeros and adds a zero byte before a high top bit, so r may take 31 or 33
  // bytes there. Here each number is padded on the left to exactly 32, giving 64 in all; one that
  // needs more makes the call fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, kCoordinate) != kCoordinate ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + kCoordinate, kCoordinate) != kCoordinate)
    return std::unexpected("the signature does not fit P-256");
  return raw;
}

}  // namespace acme
