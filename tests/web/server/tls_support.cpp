/*
 * Creates a throwaway certificate authority on disk and drives a blocking OpenSSL client against a
 * server on loopback. TestPki makes its CA key and certificate first and signs each issued
 * certificate with them; a verifying client loads the CA file to check the chain. TlsClient
 * connects and shakes hands in its constructor, where a failure is kept as error text instead of
 * thrown. Decrypted bytes gather in a buffer that outlives a single read, so pipelined answers
 * come out one by one.
 */
#include "tls_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace tlstest {

namespace {

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* makeKey(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::EcdsaP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

// X509_add_ext stores a copy, so the extension made here is freed afterwards. The context carries
// issuer and subject for values that refer to them.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuer key give a self-signed certificate. The two times are offsets in
// seconds from now, negative for the past. The caller owns the result.
X509* makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                      long serial, long notBeforeSeconds, long notAfterSeconds, bool ca) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 is X.509 v3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfterSeconds);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (ca) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    // These names are the same for every issued certificate, whatever its common name; host
    // checking uses them and passes over the common name.
    addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0)
    throw std::runtime_error("signing failed");
  return cert;
}

void appendPem(const std::filesystem::path& path, X509* cert) {
  // Append mode lets several certificates build up a chain in one file.
  FILE* f = std::fopen(path.c_str(), "a");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

}  // namespace

TestPki::TestPki() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/tls_test_XXXXXX";
  dir_ = ::mkdtemp(pattern);
  caKey_ = makeKey(KeyKind::EcdsaP256);
  caCert_ = makeCertificate("Test CA", caKey_, nullptr, nullptr, serial_++, -3600, 30L * 86400, true);
  caFile_ = dir_ / "ca.crt";
  appendPem(caFile_, caCert_);
}

TestPki::~TestPki() {
  X509_free(caCert_);
  EVP_PKEY_free(caKey_);
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

// A negative `notAfter` yields an already expired certificate. Issuing the same common name again
// replaces both files.
CertificateFiles TestPki::issue(const std::string& commonName, KeyKind kind, std::chrono::seconds notBefore,
                                std::chrono::seconds notAfter) {
  EVP_PKEY* key = makeKey(kind);
  X509* cert =
      makeCertificate(commonName, key, caCert_, caKey_, serial_++, static_cast<long>(notBefore.count()),
                      static_cast<long>(notAfter.count()), false);
  CertificateFiles files{dir_ / (commonName + ".crt"), dir_ / (commonName + ".key")};
  // appendPem only adds, so without this a second issue would leave the old certificate first in
  // the file, paired with a new key.
  std::filesystem::remove(files.certificate);
  appendPem(files.certificate, cert);
  // The issued certificate precedes its issuer, the order in which OpenSSL reads a chain file.
  appendPem(files.certificate, caCert_);
  FILE* f = std::fopen(files.key.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

std::filesystem::path TestPki::write(const std::string& name, std::string_view text) const {
  std::filesystem::path path = dir_ / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TlsClient::TlsClient(std::uint16_t port, const std::filesystem::path& caFile, ClientOptions options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only whole seconds are kept; a result of zero would mean no timeout at all.
  timeval wait{static_cast<time_t>(testsupport::patience.count() / 1000), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returning here leaves no OpenSSL objects made, which is why the destructor tests both
  // pointers.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = "connect failed";
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  // Old protocol versions need the lowest security level to be offered at all.
  if (options.maxVersion != 0 && options.maxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
  // Zero for either version keeps the library's default bound.
  if (options.minVersion != 0) SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
  // This list governs TLS 1.2 and older; TLS 1.3 suites are set separately and stay at their
  // defaults.
  if (!options.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str());
  if (!options.groups.empty()) SSL_CTX_set1_groups_list(ctx_, options.groups.c_str());
  if (options.verify) {
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (!options.serverName.empty())
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(options.serverName.c_str()));
  // The chain check alone would accept any certificate of the CA; this ties it to the requested
  // name.
  if (options.verify) SSL_set1_host(ssl_, options.serverName.c_str());
  if (!options.alpn.empty()) {
    std::string wire;
    // One length byte goes before each name, with no total in front: {"h2"} becomes 2 'h' '2'.
    for (const std::string& p : options.alpn) wire.append(1, static_cast<char>(p.size())).append(p);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  // The session has to be set before the handshake that is to resume it.
  if (options.session != nullptr) SSL_set_session(ssl_, options.session);
  if (SSL_connect(ssl_) == 1) {
    handshaken_ = true;
  } else {
    // No queued error, as when the peer just closes, leaves the general text in place.
    unsigned long code = ERR_get_error();
    char text[256] = "handshake failed";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    error_ = text;
  }
  // The error queue belongs to the thread, and SSL_get_error consults it, so leftovers could
  // distort a later call, even on another client.
  ERR_clear_error();
}

TlsClient::~TlsClient() {
  // Closed in order (close_notify sent): OpenSSL keeps a session whose connection was freed without it
  // from being resumed.
  if (connected()) SSL_shutdown(ssl_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free hasn't closed it.
  if (fd_ >= 0) ::close(fd_);
  ERR_clear_error();
}

bool TlsClient::send(std::string_view bytes) {
  if (!connected()) return false;
  std::size_t written = 0;
  bool ok = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  ERR_clear_error();
  return ok;
}

// Close, error and timeout all return false and leave the buffer as it was.
bool TlsClient::fill() {
  char chunk[16384];
  std::size_t n = 0;
  bool ok = SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1;
  ERR_clear_error();
  if (!ok) return false;
  buffer_.append(chunk, n);
  return true;
}

std::optional<testsupport::Answer> TlsClient::read(bool headRequest) {
  if (!connected()) return std::nullopt;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  testsupport::Answer answer;
  // Keeping the last line's CRLF lets the loop below find an end for each line; the erase drops
  // the blank line too. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", `end` is 21, the head 23 bytes and
  // the erased part 25.
  answer.head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  std::string_view head = answer.head;
  std::size_t lineEnd = head.find("\r\n");
  // "HTTP/1.1 " takes nine characters, so the status code is at 9 to 11.
  answer.status = std::stoi(std::string(head.substr(9, 3)));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    std::size_t e = head.find("\r\n");
    std::string_view line = head.substr(0, e);
    head.remove_prefix(e + 2);
    std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.fields.emplace(name, std::string(value));
  }
  std::size_t length = 0;
  // An answer to HEAD may state a length without sending a body, and waiting for one would run
  // into the timeout. Without the field the body counts as empty.
  if (auto cl = answer.field("content-length"); cl && !headRequest) length = std::stoul(*cl);
  while (buffer_.size() < length)
    if (!fill()) return std::nullopt;
  answer.body = buffer_.substr(0, length);
  // What remains is the start of the next answer.
  buffer_.erase(0, length);
  return answer;
}

// The wait applies to each receive, not to the whole call, and stays set on the socket afterwards.
// Data that still arrives is thrown away.
bool TlsClient::closedWithin(std::chrono::milliseconds wait) {
  // 1500 ms splits into 1 second and 500000 microseconds.
  timeval t{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  for (;;) {
    char chunk[4096];
    std::size_t n = 0;
    int ret = SSL_read_ex(ssl_, chunk, sizeof chunk, &n);
    if (ret == 1) continue;
    // This must run before the queue is cleared, since it reads the queue to tell the kinds of
    // failure apart.
    int error = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    // A receive timeout shows as a read that would block.
    return error != SSL_ERROR_WANT_READ &&
           !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

bool TlsClient::resumed() const { return connected() && SSL_session_reused(ssl_) == 1; }

std::string TlsClient::protocol() const {
  const unsigned char* name = nullptr;
  unsigned length = 0;
  if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &name, &length);
  // The selected name has no terminating NUL, so its length is needed; without ALPN the pointer
  // stays null.
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

std::string TlsClient::peerName() const {
  if (!connected()) return {};
  // This call adds a reference, released below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  char text[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
  X509_free(cert);
  return text;
}

// The pointer is borrowed: it lasts no longer than this client and must not be freed.
x509_st* TlsClient::peerCertificate() const {
  return connected() ? SSL_get0_peer_certificate(ssl_) : nullptr;
}

// The caller gets its own reference, to release with SSL_SESSION_free, so the session can outlive
// this client and be offered by another. Under TLS 1.3 tickets arrive after the handshake, so read
// an answer before taking a session to resume.
ssl_session_st* TlsClient::session() const { return ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr; }

}  // namespace tlstest
