// The signed requests: base64url, the JWK thumbprint against RFC 7638's own example, and ES256 signatures
// that OpenSSL verifies with the public key the JWK carries.

#include "acme/jws.hpp"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "acme/base64url.hpp"
#include "acme/p256_key.hpp"

namespace acme {
namespace {

using nlohmann::json;

// Each pair is checked in both directions, so encoder and decoder can't agree on a shared mistake.
TEST(Base64url, EncodesWithoutPaddingAndDecodesOnlyWhatItCouldHaveWritten) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // RFC 4648's test vectors, and the two characters where base64url differs from base64.
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg"},
        Case{"fooba", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "-_8"}}) {
    // In the last case the bits of fb ff split into 62, 63 and, after two zero bits of filling,
    // 60: "-", "_" and "8".
    EXPECT_EQ(base64url(c.bytes), c.text);
    EXPECT_EQ(fromBase64url(c.text), c.bytes) << c.text;
  }
  // Padding and the standard alphabet's "+" and "/" are refused. A lone "Z" carries six bits, less
  // than a byte. "Zh" has a stray one among its unused low bits; accepting it would give "f" a
  // second spelling beside "Zg".
  for (std::string_view bad : {"Zg==", "Z", "Zm9v+", "Zm9v/", "Zh", "a b"})
    EXPECT_FALSE(fromBase64url(bad)) << bad;
}

// The thumbprint is a SHA-256 over the exact JSON text, so the literal has its members in name
// order and no white space. Reformatting it would change the hash.
TEST(JwkThumbprint, MatchesTheExampleOfRfc7638) {
  std::string jwk =
      R"({"e":"AQAB","kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"})";
  EXPECT_EQ(jwkThumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(keyAuthorization("tok_en-1", "NzbL"), "tok_en-1.NzbL");
}

TEST(P256Key, ItsJwkIsCanonicalAndSurvivesAPemRoundTrip) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key) << key.error();
  std::string jwk = key->jwk();
  json parsed = json::parse(jwk);
  EXPECT_EQ(parsed.dump(), jwk);  // sorted members, no white space: what the thumbprint hashes
  EXPECT_EQ(parsed["kty"], "EC");
  EXPECT_EQ(parsed["crv"], "P-256");
  // Coordinates are fixed-width: one that begins with a zero byte must keep it to stay at 32.
  EXPECT_EQ(fromBase64url(parsed["x"].get<std::string>())->size(), 32u);
  EXPECT_EQ(fromBase64url(parsed["y"].get<std::string>())->size(), 32u);
  auto again = P256Key::fromPem(key->pem());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->jwk(), jwk);
}

// The P-384 key is well-formed PEM holding a genuine EC private key, so only a check of the curve
// can refuse it. The other two inputs fail as PEM.
TEST(P256Key, RefusesWhatIsNotAP256PrivateKey) {
  EVP_PKEY* other = EVP_EC_gen("P-384");
  ASSERT_NE(other, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the bytes are copied before BIO_free.
  std::string p384(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(other);
  for (const std::string& pem : {p384, std::string("garbage"), std::string()})
    EXPECT_FALSE(P256Key::fromPem(pem)) << pem;
}

// OpenSSL's verification of a raw r||s signature over `data` with the key `jwk` names.
bool verifies(const std::string& jwk, const std::string& data, const std::string& raw) {
  json key = json::parse(jwk);
  // The byte 04 marks an uncompressed point; x and y follow it, 1 + 32 + 32 = 65 bytes in all.
  std::string point = "\x04";
  point += *fromBase64url(key["x"].get<std::string>());
  point += *fromBase64url(key["y"].get<std::string>());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
                         OSSL_PARAM_construct_octet_string("pub", point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* publicKey = nullptr;
  EVP_PKEY_fromdata_init(from);
  EVP_PKEY_fromdata(from, &publicKey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(from);
  if (publicKey == nullptr || raw.size() != 64) return false;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing the signature frees them too.
  ECDSA_SIG_set0(signature, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // A JWS carries r and s as two bare 32-byte halves, while EVP_DigestVerify wants the DER form.
  // With der null, i2d_ECDSA_SIG allocates the buffer, which is why OPENSSL_free releases it.
  int length = i2d_ECDSA_SIG(signature, &der);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, publicKey);
  // Only 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so the
  // result can't be used as a plain truth value.
  bool ok = EVP_DigestVerify(context, der, static_cast<std::size_t>(length),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  ECDSA_SIG_free(signature);
  EVP_PKEY_free(publicKey);
  return ok;
}

TEST(Jws, IsSignedByTheKeyAndCarriesTheKeyOrTheAccountInItsProtectedHeader) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  struct Case {
    std::string kid;
    std::string payload;
  };
  // An empty kid stands for a request made before there is an account, which has to carry the key
  // itself. The second case names an account and has an empty payload, which must come back as an
  // empty string.
  for (const Case& c :
       {Case{"", R"({"termsOfServiceAgreed":true})"}, Case{"https://ca.example/acct/7", ""}}) {
    auto body = signJws(*key, JwsHeader{"https://ca.example/new-order", "bm9uY2U", c.kid}, c.payload);
    ASSERT_TRUE(body) << body.error();
    json jws = json::parse(*body);
    std::string encodedHeader = jws["protected"];
    json header = json::parse(*fromBase64url(encodedHeader));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "bm9uY2U");
    EXPECT_EQ(header["url"], "https://ca.example/new-order");
    if (c.kid.empty()) {
      EXPECT_EQ(header["jwk"].dump(), key->jwk());
      EXPECT_FALSE(header.contains("kid"));
    } else {
      EXPECT_EQ(header["kid"], c.kid);
      EXPECT_FALSE(header.contains("jwk"));  // RFC 8555 6.2: one or the other, never both
    }
    EXPECT_EQ(*fromBase64url(jws["payload"].get<std::string>()), c.payload);
    std::string signature = *fromBase64url(jws["signature"].get<std::string>());
    // The signature covers the encoded header and payload exactly as sent, joined by a dot.
    // Encoding the parsed header again could produce other bytes, so the strings from the message
    // are used.
    EXPECT_TRUE(verifies(key->jwk(), encodedHeader + "." + jws["payload"].get<std::string>(), signature));
    // "e30" is the encoding of "{}", which neither case sends, so the same signature must fail
    // over it.
    EXPECT_FALSE(verifies(key->jwk(), encodedHeader + ".e30", signature));
  }
}

// The bytes ff and fe never occur in UTF-8, and nlohmann's dump() throws on such strings by
// default. The test asks only that signing yields a result; it doesn't look at how the nonce is
// written.
TEST(Jws, ANonceThatIsNotUtf8IsSignedRatherThanThrownOn) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  EXPECT_TRUE(signJws(*key, JwsHeader{"https://ca.example/x", "\xff\xfe", ""}, ""));
}

}  // namespace
}  // namespace acme
