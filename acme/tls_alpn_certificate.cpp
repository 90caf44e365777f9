/*
 * Builds a key and a self-signed certificate in memory with OpenSSL and returns both as PEM text.
 * The fields and extensions are filled in first, because the signature covers them, and the PEM is
 * written from the signed result. Owning pointers hold the key, the certificate and the buffers,
 * so a failing step can return straight away. The error text comes from OpenSSL's queue for the
 * calling thread, which is emptied on failure and on success.
 */
#include "acme/tls_alpn_certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

namespace acme {

namespace {

// A random serial of this many bytes: unique without keeping count, and positive with its top bit clear.
constexpr int kSerialBytes = 16;
// The certificate is valid from a little before now, for a peer whose clock runs behind ours.
constexpr std::chrono::hours kBackdating{24};

// The free function is a template argument, so the deleter carries no state. It has to return
// void, which is why the BIO pointer uses BIO_free_all and not BIO_free, which returns int.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Call it right after the failing step: it takes the newest queued error, then empties the queue
// so that later work on this thread does not report it. With no queued reason the message ends
// after `what`.
std::unexpected<std::string> failure(const char* what) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  std::string message = std::string("TLS-ALPN-01 certificate: ") + what;
  if (reason != nullptr) message += std::string(": ") + reason;
  return std::unexpected(std::move(message));
}

// The memory belongs to the BIO and has no terminating zero, so it is copied by length while the
// BIO is alive.
std::string pemOf(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The acmeIdentifier extension: critical, its value the DER OCTET STRING of the digest.
ExtensionPtr acmeIdentifier(std::string_view keyAuthorization) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(),
         digest.data());
  // Authorization ::= OCTET STRING (SIZE (32)), in DER: the tag, the length, the digest.
  std::array<unsigned char, 2 + SHA256_DIGEST_LENGTH> der{V_ASN1_OCTET_STRING, SHA256_DIGEST_LENGTH};
  // The digest starts at index 2, after the bytes 0x04 and 0x20, which makes 34 bytes in all.
  std::copy(digest.begin(), digest.end(), der.begin() + 2);
  ObjectPtr oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  OctetsPtr value(ASN1_OCTET_STRING_new());
  // ASN1_OCTET_STRING_set stores content bytes only. This outer string is the wrapper X.509 puts
  // around any extension value, so the inner header has to be in `der` already.
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), der.data(), static_cast<int>(der.size())) != 1)
    return nullptr;
  // The extension takes copies of the identifier and the value, so both are still freed here. The
  // 1 marks it critical.
  return ExtensionPtr(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
}

// subjectAltName with `domain` as its one dNSName.
bool addSubjectAltName(X509* cert, std::string_view domain) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return false;
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // Until the text is attached to the name, the two are separate allocations and both must be
  // freed; the free functions accept null.
  if (name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return false;
  }
  // From here the name owns the text, so freeing the name frees both.
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  // A successful push hands the name to the list; after a failed one it is still ours to free.
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  // The list is encoded into the certificate, so `names` keeps its ownership and frees it on
  // return.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

std::expected<TlsAlpnCertificate, std::string> makeTlsAlpnCertificate(std::string_view domain,
                                                                      std::string_view keyAuthorization) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failure("no P-256 key");
  CertPtr cert(X509_new());
  if (!cert) return failure("no certificate");

  std::array<unsigned char, kSerialBytes> serialBytes{};
  if (RAND_bytes(serialBytes.data(), kSerialBytes) != 1) return failure("no random serial");
  // A first byte of 0xff becomes 0x7f. With the top bit set, DER would need a leading zero byte
  // and the serial would take 17 bytes, not 16.
  serialBytes[0] &= 0x7f;
  BignumPtr serial(BN_bin2bn(serialBytes.data(), kSerialBytes, nullptr));
  // Both offsets count from now: -86400 seconds for the start and 604800 for the end, a span of
  // eight days.
  const long validFrom = -std::chrono::duration_cast<std::chrono::seconds>(kBackdating).count();
  const long validFor = std::chrono::duration_cast<std::chrono::seconds>(kTlsAlpnCertificateValidity).count();
  if (!serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), validFrom) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), validFor) == nullptr)
    return failure("serial or validity");

  // Self-signed: the subject, and so the issuer, is the name alone.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // `subject` points into the certificate, so this edits it in place. The issuer is a copy of the
  // subject and must be set after the entry is added.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return failure("name or key");
  if (!addSubjectAltName(cert.get(), domain)) return failure("subjectAltName");
  ExtensionPtr identifier = acmeIdentifier(keyAuthorization);
  if (!identifier || X509_add_ext(cert.get(), identifier.get(), -1) != 1) return failure("acmeIdentifier");
  // X509_sign returns the signature's size, not 1, so success is any positive value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failure("signature");

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The null cipher and password leave the key's PEM unencrypted.
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return failure("PEM");
  TlsAlpnCertificate made{pemOf(certBio.get()), pemOf(keyBio.get())};
  // Entries left in the queue by steps that succeeded could mislead later OpenSSL calls on this
  // thread, such as SSL_get_error.
  ERR_clear_error();
  return made;
}

}  // namespace acme
