// What the manager reads of certificates and the signing request it sends, checked with OpenSSL itself.

#include "acme/certificate_info.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "acme/base64url.hpp"

namespace acme {
namespace {

// The order counts: the tests compare whole vectors with what was read back.
const std::vector<std::string> kNames = {"shop.example", "www.shop.example"};

// A self-signed certificate for `names`, valid from now for `days`, in PEM, with an authority key identifier
// of its own key when `withKeyId`.
std::string selfSigned(const P256Key& key, const std::vector<std::string>& names, int days, bool withKeyId) {
  X509* certificate = X509_new();
  X509_set_version(certificate, X509_VERSION_3);
  // Gives the serial the two bytes 12 34, which the renewal identifier's test looks for.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 60L * 60 * 24 * days);
  X509_set_pubkey(certificate, key.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1,
                             0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  // The certificate stands as its own issuer and subject, so the key identifiers below are worked
  // out from its own key.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  std::string san;
  for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  std::vector<std::pair<const char*, std::string>> extensions = {{"subjectAltName", san}};
  if (withKeyId) {
    // Must come before the authority key identifier, which is copied from the issuer's subject key
    // identifier, and the issuer is this same certificate.
    extensions.emplace_back("subjectKeyIdentifier", "hash");
    extensions.emplace_back("authorityKeyIdentifier", "keyid:always");
  }
  for (const auto& [extension, value] : extensions) {
    X509_EXTENSION* made = X509V3_EXT_conf(nullptr, &context, extension, value.c_str());
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(certificate, made, -1);
    X509_EXTENSION_free(made);
  }
  // Last, because the signature covers the fields and extensions set above.
  X509_sign(certificate, key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  // Gives a pointer into the BIO's own memory, so the text is copied before BIO_free.
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  X509_free(certificate);
  return pem;
}

TEST(ReadChain, ReadsTheLeafsDatesNamesAndRenewalIdentifier) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  std::string leaf = selfSigned(*key, kNames, 90, true);
  // The leaf comes first. The second certificate has another name and a lifetime of 900 days, so a
  // value taken from it would show in the checks below.
  auto info = readChain(leaf + selfSigned(*key, {"intermediate.example"}, 900, false));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->names, kNames);
  // The two dates came from separate looks at the clock and may be a second off, hence the
  // rounding to hours.
  EXPECT_EQ(std::chrono::round<std::chrono::hours>(info->notAfter - info->notBefore),
            std::chrono::hours(90 * 24));
  // The identifier is two base64url parts with a dot between them: the authority key identifier,
  // then the serial.
  std::size_t dot = info->renewalId.find('.');
  ASSERT_NE(dot, std::string::npos) << info->renewalId;
  EXPECT_EQ(fromBase64url(info->renewalId.substr(0, dot))->size(), 20u);   // a SHA-1 key identifier
  EXPECT_EQ(*fromBase64url(info->renewalId.substr(dot + 1)), "\x12\x34");  // the serial's DER value bytes
  EXPECT_TRUE(keyMatches(leaf, *key));
  EXPECT_FALSE(keyMatches(leaf, *P256Key::generate()));

  auto withoutKeyId = readChain(selfSigned(*key, kNames, 90, false));
  ASSERT_TRUE(withoutKeyId);
  // Without an authority key identifier there is no renewal identifier, yet the chain itself is
  // still read.
  EXPECT_EQ(withoutKeyId->renewalId, "");
}

TEST(ReadChain, RefusesAChainCutOffOrDamaged) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  std::string chain = selfSigned(*key, kNames, 90, true) + selfSigned(*key, kNames, 90, false);
  std::string damaged = chain;
  // An asterisk isn't in the base64 alphabet. It lands in the second certificate, so an intact
  // leaf alone doesn't make the chain acceptable.
  damaged[chain.size() - 100] = '*';
  // Taking off the last 30 characters removes the closing END line, which is 26 long with its line
  // break, and a little of the data.
  for (const std::string& bad : {chain.substr(0, chain.size() / 2 + 30), chain.substr(0, chain.size() - 30),
                                 damaged, std::string(), std::string("not a certificate")})
    EXPECT_FALSE(readChain(bad)) << bad;
}

TEST(Csr, CarriesEveryNameAndIsSignedByTheKey) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  auto der = makeCsr(*key, kNames);
  ASSERT_TRUE(der) << der.error();
  // d2i_X509_REQ moves the pointer it is given past what it read, so it gets one of its own.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size()));
  ASSERT_NE(request, nullptr);
  // Checks the request's signature with the public key, which shows that the matching private key
  // made it.
  EXPECT_EQ(X509_REQ_verify(request, key->get()), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  // Returns a newly decoded object, apart from the extension stack, so each is freed on its own
  // below.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The value is a union, so the type has to be known before dNSName is read.
    ASSERT_EQ(name->type, GEN_DNS);
    // The length is passed along because an ASN.1 string may hold a zero byte.
    found.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  EXPECT_EQ(found, kNames);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
  // A request without names is refused.
  EXPECT_FALSE(makeCsr(*key, {}));
}

}  // namespace
}  // namespace acme
