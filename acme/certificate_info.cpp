/*
 * Turns PEM chains into the dates, names and renewal identifier of their leaf, tests whether a key
 * belongs to a leaf, and builds signed requests for new certificates. The functions share no state
 * of their own, but all of them work with OpenSSL's error queue, which the two chain readers clear
 * before they finish with a chain they have parsed. OpenSSL objects are held by owning pointers
 * where possible; the lists of names and extensions are freed by hand, because ownership moves
 * from one object to the next as they are built.
 */
#include "acme/certificate_info.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <optional>

#include "acme/base64url.hpp"

namespace acme {
namespace {

// A common name longer than this can't be encoded (RFC 5280's ub-common-name), so the name is left to the
// subjectAltName alone.
constexpr std::size_t kMaxCommonName = 64;
// Certificates in one chain: a leaf and a few intermediates.
constexpr int kMaxChainCertificates = 10;

// The freeing function is part of the type, so the deleter stores nothing and each owner is built
// from a bare pointer.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { F(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Request = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;

// A certificate's dates as far as system_clock reaches (it counts nanoseconds, which end in 2262): a
// "never expires" date of 9999 is read as the last day of 2200.
constexpr int kLastYear = 2200;

// Gives nothing for a date that is missing, unreadable or before 1970. A year of 9999 becomes
// 2200-12-31 23:59:59 UTC; tm counts years from 1900 and months from 0, hence the 11 for December.
std::optional<SystemTime> timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  if (parts.tm_year + 1900 > kLastYear) {
    parts = std::tm{};
    parts.tm_year = kLastYear - 1900;
    parts.tm_mon = 11;
    parts.tm_mday = 31;
    parts.tm_hour = 23;
    parts.tm_min = 59;
    parts.tm_sec = 59;
  }
  if (parts.tm_year + 1900 < 1970) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// The value bytes of an INTEGER's DER form (no tag, no length), as RFC 9773 takes the serial number.
std::string integerContent(const ASN1_INTEGER* integer) {
  int length = i2d_ASN1_INTEGER(integer, nullptr);
  // Two bytes are the tag and the length alone, and an encoding error gives less, so neither
  // leaves a value to return.
  if (length <= 2) return {};
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // The call moves the pointer it is given past what it wrote, so it gets a copy and the string is
  // read from its own start.
  i2d_ASN1_INTEGER(integer, &out);
  std::size_t header = 2;
  auto lengthByte = static_cast<unsigned char>(der[1]);
  // With the high bit set, the low seven bits tell how many length bytes follow. For 02 03 00 87
  // 65 the header is 2 and the value 00 87 65, its leading zero kept; a value of 200 bytes starts
  // 02 81 C8, so its header is 3.
  if (lengthByte & 0x80) header += lengthByte & 0x7f;
  return header < der.size() ? der.substr(header) : std::string();
}

}  // namespace

std::expected<CertificateInfo, std::string> readChain(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected("out of memory");
  Certificate leaf;
  int count = 0;
  for (;;) {
    // Blocks of another kind, such as a key, are passed over here and show up only in the count of
    // blocks below.
    Certificate next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    if (++count > kMaxChainCertificates) return std::unexpected("the chain has too many certificates");
    if (!leaf) leaf = std::move(next);
  }
  // The loop ends on a failed read even for a good chain, and that error would stay queued for
  // whoever looks next.
  ERR_clear_error();
  // Every block must have been read as a certificate: a block cut off (a partial write) ends the reading
  // without a trace of its own.
  std::size_t blocks = 0;
  for (std::size_t at = pem.find("-----BEGIN"); at != std::string_view::npos;
       at = pem.find("-----BEGIN", at + 1))
    ++blocks;
  // Two whole certificates and a third cut off after its BEGIN line give 3 blocks against a count
  // of 2, so the chain is refused. Text without a block gives 0 and 0 and is caught by the next
  // check.
  if (blocks != static_cast<std::size_t>(count))
    return std::unexpected("the chain holds something that isn't a whole certificate");
  if (!leaf) return std::unexpected("no certificate in PEM form");
  CertificateInfo info;
  auto notBefore = timeOf(X509_get0_notBefore(leaf.get()));
  auto notAfter = timeOf(X509_get0_notAfter(leaf.get()));
  if (!notBefore || !notAfter || *notAfter <= *notBefore)
    return std::unexpected("the certificate's dates can't be read");
  info.notBefore = *notBefore;
  info.notAfter = *notAfter;
  // The decoded list is a copy that belongs to this function; it is null when there is no such
  // extension, and the names then stay empty.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // The length is passed along because an ASN.1 string is measured by its length, not by a
      // terminator.
      info.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                              static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(names);
  }
  // Points into the leaf, so it is not freed here and is good only while the leaf lives.
  const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(leaf.get());
  std::string serial = integerContent(X509_get0_serialNumber(leaf.get()));
  if (keyId != nullptr && !serial.empty())
    info.renewalId = base64url(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyId)),
                                                static_cast<std::size_t>(ASN1_STRING_length(keyId)))) +
                     "." + base64url(serial);
  return info;
}

// Only the first certificate counts. A chain that can't be read gives false, the same as a key
// that doesn't match.
bool keyMatches(std::string_view chainPem, const P256Key& key) {
  Bio bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  if (!bio) return false;
  Certificate leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  bool matches = leaf && X509_check_private_key(leaf.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

std::expected<std::string, std::string> makeCsr(const P256Key& key, const std::vector<std::string>& domains) {
  if (domains.empty()) return std::unexpected("no names to ask a certificate for");
  Request request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1)
    return std::unexpected(opensslError("could not make a signing request"));
  // A first name of 64 characters still goes in the subject; one of 65 leaves the subject empty.
  if (domains.front().size() <= kMaxCommonName) {
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    const auto* name = reinterpret_cast<const unsigned char*>(domains.front().c_str());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, name, -1, -1, 0) != 1)
      return std::unexpected(opensslError("could not name the signing request"));
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return std::unexpected("out of memory");
  bool built = true;
  for (const std::string& domain : domains) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (name == nullptr || dns == nullptr ||
        ASN1_STRING_set(dns, domain.data(), static_cast<int>(domain.size())) != 1) {
      GENERAL_NAME_free(name);
      ASN1_IA5STRING_free(dns);
      built = false;
      break;
    }
    // From here the name owns the string, and after the push the list owns the name. That is why
    // the failure before this frees both, and the one after it frees the name alone.
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    if (sk_GENERAL_NAME_push(names, name) == 0) {
      GENERAL_NAME_free(name);
      built = false;
      break;
    }
  }
  // The extension holds its own encoded form of the names, so the list can be freed right after,
  // built or not.
  X509_EXTENSION* extension = built ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
  GENERAL_NAMES_free(names);
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  bool added = extension != nullptr && extensions != nullptr &&
               sk_X509_EXTENSION_push(extensions, extension) != 0 &&
               X509_REQ_add_extensions(request.get(), extensions) == 1;
  if (extensions != nullptr) {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  } else {
    X509_EXTENSION_free(extension);
  }
  if (!added) return std::unexpected(opensslError("could not add the names to the signing request"));
  // The signature covers the subject, the names and the public key, so signing comes after all of
  // them are set. Signing returns the signature's size, hence the test against 0 rather than 1.
  if (X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(opensslError("could not sign the signing request"));
  // Asked without a buffer, the encoder only returns the size; the second call fills a string of
  // just that length.
  int length = i2d_X509_REQ(request.get(), nullptr);
  if (length <= 0) return std::unexpected(opensslError("could not encode the signing request"));
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(request.get(), &out);
  return der;
}

}  // namespace acme
