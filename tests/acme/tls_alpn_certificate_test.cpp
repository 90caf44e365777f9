// The TLS-ALPN-01 answer's certificate, read back as a CA reads it: self-signed, for the one name, with
// the critical acmeIdentifier extension holding the key authorization's SHA-256 digest as a DER OCTET
// STRING, and a fresh key each time.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acme/tls_alpn_certificate.hpp"

namespace {

// Lets unique_ptr release an X509 through OpenSSL, so that a certificate is freed also when a
// failed ASSERT leaves the test early.
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, CertFree>;

// Gives null when no certificate can be read, so callers assert on the result before using it. The
// BIO only refers to the bytes of `pem`; the certificate is an object of its own and outlives the
// BIO.
Cert parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::vector<unsigned char> expectedExtensionValue(const std::string& keyAuthorization) {
  // DER header of the value: tag 0x04 is OCTET STRING and 0x20 is the length, 32. With the digest
  // after it the value is 34 bytes long.
  std::vector<unsigned char> value{0x04, 0x20};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(), digest);
  value.insert(value.end(), digest, digest + SHA256_DIGEST_LENGTH);
  return value;
}

// The dNSName entries of the certificate's subjectAltName.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension gives null here, and so an empty list.
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type != GEN_DNS) {
      // Recorded rather than skipped, so that an entry of another type makes the comparison with
      // the expected names fail.
      names.push_back("(not a dNSName)");
      continue;
    }
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  GENERAL_NAMES_free(general);
  return names;
}

TEST(TlsAlpnCertificate, CarriesTheDigestInACriticalAcmeIdentifierAndTheNameAlone) {
  const std::string keyAuthorization = "tokenABC.LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";
  auto made = acme::makeTlsAlpnCertificate("site.example", keyAuthorization);
  ASSERT_TRUE(made) << made.error();
  Cert cert = parse(made->certificatePem);
  ASSERT_TRUE(cert);

  // The 1 makes OBJ_txt2obj accept only the dotted numeric form, not a registered name.
  ASN1_OBJECT* oid = OBJ_txt2obj(acme::kAcmeIdentifierOid, 1);
  // The search begins after index -1, so at the first extension; a negative result means it was
  // not found.
  int at = X509_get_ext_by_OBJ(cert.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* identifier = X509_get_ext(cert.get(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(identifier), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(identifier);
  // X509_EXTENSION_get_data gives the extension's outer OCTET STRING; its contents are the DER
  // value itself, which is why the bytes compared begin with 04 20.
  std::vector<unsigned char> got(ASN1_STRING_get0_data(value),
                                 ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
  EXPECT_EQ(got, expectedExtensionValue(keyAuthorization));

  EXPECT_EQ(dnsNames(cert.get()), std::vector<std::string>{"site.example"});
  // Self-signed with the key that comes with it, and valid now.
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
  // X509_check_issued above doesn't verify the signature, so it is checked here with the
  // certificate's own public key.
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  // X509_cmp_current_time returns 0 on an error, so a time that can't be read fails these strict
  // comparisons too.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);

  BIO* keyBio = BIO_new_mem_buf(made->keyPem.data(), static_cast<int>(made->keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  EVP_PKEY_free(key);
}

// Both calls get the same name and key authorization, so a difference can only come from the
// making itself.
TEST(TlsAlpnCertificate, EachIsMadeWithAKeyAndSerialOfItsOwn) {
  auto one = acme::makeTlsAlpnCertificate("site.example", "a.b");
  auto two = acme::makeTlsAlpnCertificate("site.example", "a.b");
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->keyPem, two->keyPem);
  Cert first = parse(one->certificatePem);
  Cert second = parse(two->certificatePem);
  ASSERT_TRUE(first && second);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())), 0);
}

}  // namespace
