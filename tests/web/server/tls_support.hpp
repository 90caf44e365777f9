#pragma once
// What the TLS tests need: certificates made at test time (a CA, and server certificates it signs, valid or
// not), and a blocking TLS client with bounded waits that reads HTTP answers.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"

struct ssl_st;
struct ssl_session_st;
struct ssl_ctx_st;
struct evp_pkey_st;
struct x509_st;

namespace tlstest {

enum class KeyKind { EcdsaP256, Rsa2048 };

struct CertificateFiles {
  std::filesystem::path certificate;  // the certificate, then the CA's
  std::filesystem::path key;
};

// A CA of its own in a fresh temporary folder, removed with the object.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& caFile() const { return caFile_; }
  const std::filesystem::path& dir() const { return dir_; }
  // A server certificate for localhost and 127.0.0.1 named `commonName`, valid from `notBefore` to
  // `notAfter` (offsets from now), signed by the CA.
  CertificateFiles issue(const std::string& commonName, KeyKind kind = KeyKind::EcdsaP256,
                         std::chrono::seconds notBefore = std::chrono::hours(-1),
                         std::chrono::seconds notAfter = std::chrono::hours(24));
  // Writes `text` to a file in the folder and gives its path.
  std::filesystem::path write(const std::string& name, std::string_view text) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  evp_pkey_st* caKey_ = nullptr;
  x509_st* caCert_ = nullptr;
  long serial_ = 1;
};

struct ClientOptions {
  int minVersion = 0;  // TLS1_2_VERSION and the like; 0: OpenSSL's default
  int maxVersion = 0;
  std::vector<std::string> alpn{"http/1.1"};
  std::string ciphers;                   // the TLS 1.2 suites offered; empty: OpenSSL's default
  std::string groups;                    // the key-exchange groups offered; empty: OpenSSL's default
  ssl_session_st* session = nullptr;     // to resume (not taken over)
  std::string serverName = "localhost";  // sent as server_name, and checked against the certificate
  bool verify = true;                    // false: any certificate is taken (to look at it)
};

class TlsClient {
 public:
  // Connects to 127.0.0.1:`port` and shakes hands, trusting `caFile` and checking the options' server name.
  TlsClient(std::uint16_t port, const std::filesystem::path& caFile, ClientOptions options = {});
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return ssl_ != nullptr && handshaken_; }
  const std::string& error() const { return error_; }
  bool send(std::string_view bytes);
  // One answer, read with the loopback client's patience; empty when none came whole.
  std::optional<testsupport::Answer> read(bool headRequest = false);
  // True when the server ends the stream (close_notify or a close) within the patience.
  bool closedWithin(std::chrono::milliseconds wait = testsupport::patience);

  bool resumed() const;
  std::string protocol() const;
  // The common name of the server's certificate.
  std::string peerName() const;
  // The server's certificate (owned by the client); null before a handshake.
  x509_st* peerCertificate() const;
  // The session to resume later (the caller frees it with SSL_SESSION_free); null when none came.
  ssl_session_st* session() const;

 private:
  bool fill();
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool handshaken_ = false;
  std::string error_;
  std::string buffer_;
};

}  // namespace tlstest
