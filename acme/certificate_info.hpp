#pragma once
// What the manager reads of a certificate chain (its dates, its names, the identifier the CA's renewal
// information is asked by) and the certificate signing request it sends to finalize an order.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "acme/ca_messages.hpp"
#include "acme/p256_key.hpp"

namespace acme {

struct CertificateInfo {
  SystemTime notBefore;
  SystemTime notAfter;
  std::vector<std::string> names;  // the DNS names of its subjectAltName
  // base64url(authority key identifier) "." base64url(serial number), as RFC 9773 names a certificate; ""
  // when it has no authority key identifier.
  std::string renewalId;
};

// The leaf (first certificate) of a PEM chain, once every certificate of the chain has been read; a message
// when it holds none, or a block that isn't one.
std::expected<CertificateInfo, std::string> readChain(std::string_view pem);

// True when `key` is the private key of the chain's first certificate.
bool keyMatches(std::string_view chainPem, const P256Key& key);

// A certificate signing request (DER) for `domains`, signed by `key`: each name in subjectAltName, the first
// also as the common name where it fits.
std::expected<std::string, std::string> makeCsr(const P256Key& key, const std::vector<std::string>& domains);

}  // namespace acme
