#pragma once
// The certificate that answers a TLS-ALPN-01 challenge (RFC 8737): self-signed, for the one name being
// validated, with the critical acmeIdentifier extension holding the SHA-256 digest of the key
// authorization. Made with a fresh P-256 key each time.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace acme {

// The ALPN protocol of the CA's validation handshakes.
inline constexpr std::string_view kTlsAlpnProtocol = "acme-tls/1";
// The acmeIdentifier extension's object identifier (id-pe-acmeIdentifier).
inline constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";
// How long a challenge certificate is valid: the CA looks within minutes, and a clock a little off on
// either side must not make it look expired or not yet valid.
inline constexpr std::chrono::hours kTlsAlpnCertificateValidity{24 * 7};

struct TlsAlpnCertificate {
  std::string certificatePem;
  std::string keyPem;  // PKCS #8
};

// The certificate for `domain` (a host name, as the CA validates it) answering with `keyAuthorization`;
// the message of OpenSSL's failure when it can't be made.
std::expected<TlsAlpnCertificate, std::string> makeTlsAlpnCertificate(std::string_view domain,
                                                                      std::string_view keyAuthorization);

}  // namespace acme
