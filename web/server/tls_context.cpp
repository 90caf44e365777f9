#include "web/server/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "web/server/tls_hello.hpp"

namespace web {

namespace {

// Mozilla's "intermediate" profile: TLS 1.2 with forward-secret AEAD suites only, the client choosing among
// them. Its DHE-RSA suites are left out: the groups below hold no finite-field group, every client that
// has these AEADs has ECDHE too, and a DHE handshake costs the server several times as much.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";
// Sessions of every context we make are one family: a ticket from before a reload still resumes.
constexpr unsigned char kSessionContext[] = "web-server";
// One ticket per full handshake: a browser resumes with the newest, and each costs a sealing.
constexpr std::size_t kTicketsPerHandshake = 1;

std::string systemError(int error) { return std::strerror(error); }

// The text of OpenSSL's last queued error, which is then cleared.
std::string takeOpenSslError() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return text;
}

struct BioCloser {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Freer {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct KeyFreer {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;
using CertPtr = std::unique_ptr<X509, X509Freer>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFreer>;

std::expected<BioPtr, std::string> openFile(const std::string& path) {
  errno = 0;
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  int error = errno;
  ERR_clear_error();
  if (!bio) return std::unexpected("can't read " + path + ": " + systemError(error != 0 ? error : EIO));
  return bio;
}

// A key file that asks for a passphrase is refused rather than prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

std::string timeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable time";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The certificates of `bio`, the leaf first, which must be valid now; `path` names them in messages.
std::expected<std::vector<CertPtr>, TlsError> readChain(BIO* bio, const std::string& path) {
  std::vector<CertPtr> chain;
  while (CertPtr cert{PEM_read_bio_X509(bio, nullptr, noPassphrase, nullptr)})
    chain.push_back(std::move(cert));
  ERR_clear_error();  // the end of the file reads as "no start line"
  if (chain.empty())
    return std::unexpected(TlsError{TlsFile::Certificate, path + " holds no PEM certificate"});
  const X509* leaf = chain.front().get();
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0)
    return std::unexpected(TlsError{TlsFile::Certificate, "the certificate in " + path + " has expired (on " +
                                                              timeText(X509_get0_notAfter(leaf)) + ")"});
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0)
    return std::unexpected(TlsError{TlsFile::Certificate, "the certificate in " + path +
                                                              " is not valid yet (from " +
                                                              timeText(X509_get0_notBefore(leaf)) + ")"});
  return chain;
}

std::expected<KeyPtr, TlsError> readKey(BIO* bio, const std::string& path) {
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!key)
    return std::unexpected(
        TlsError{TlsFile::Key, path + " holds no PEM private key (or one that needs a passphrase)"});
  int type = EVP_PKEY_get_base_id(key.get());
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA)
    return std::unexpected(TlsError{TlsFile::Key, path + " holds neither an ECDSA nor an RSA key"});
  return key;
}

// PEM text held in memory, as a BIO to read it from.
std::expected<BioPtr, std::string> memoryBio(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(std::string("no memory for the PEM text"));
  return bio;
}

std::string alpnWireForm(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& name : protocols) {
    if (name.empty() || name.size() > 255) continue;
    wire.push_back(static_cast<char>(name.size()));
    wire.append(name);
  }
  return wire;
}

// Picks the first of our protocols that the client offers; a client that offers only others is refused
// (RFC 7301 3.2), one that offers none speaks HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void* arg) {
  const std::string& ours = static_cast<const TlsContext*>(arg)->alpnWire();
  for (std::size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    std::string_view name(ours.data() + i + 1, static_cast<unsigned char>(ours[i]));
    for (unsigned int j = 0; j < inLength; j += 1u + in[j]) {
      unsigned int length = in[j];
      if (j + 1 + length > inLength) break;
      if (std::string_view(reinterpret_cast<const char*>(in + j + 1), length) == name) {
        *out = in + j + 1;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Where a connection keeps the context a switch gave it, for as long as OpenSSL uses it: the connection
// frees it with itself.
void freeKept(void*, void* kept, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const TlsContext>*>(kept);
}

int keptContextIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKept);
  return index;
}

// Serves `ssl` with `other` from now on; false when it can't.
bool switchContext(SSL* ssl, std::shared_ptr<const TlsContext> other) noexcept {
  int index = keptContextIndex();
  if (index < 0 || SSL_get_ex_data(ssl, index) != nullptr) return false;
  std::shared_ptr<const TlsContext>* kept = nullptr;
  try {
    kept = new std::shared_ptr<const TlsContext>(std::move(other));
  } catch (...) {
    return false;
  }
  if (SSL_set_ex_data(ssl, index, kept) != 1) {
    delete kept;
    return false;
  }
  if (SSL_set_SSL_CTX(ssl, (*kept)->native()) == nullptr) return false;
  // The switched handshake's connection ends with it: no ticket is worth sealing for it.
  SSL_set_options(ssl, SSL_OP_NO_TICKET);
  SSL_set_num_tickets(ssl, 0);
  return true;
}

// Before OpenSSL answers a ClientHello: a handshake that offers a switching protocol goes to the context
// the switch gives (or fails), and a context without a certificate refuses every other one at once.
int onClientHello(SSL* ssl, int* alert, void* arg) {
  const auto* context = static_cast<const TlsContext*>(arg);
  const TlsOptions& options = context->options();
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  if (options.switchTo && !options.switchingProtocols.empty() &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) ==
          1) {
    std::string_view protocol = offeredProtocol({data, length}, options.switchingProtocols);
    if (!protocol.empty()) {
      std::string_view serverName;
      if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1)
        serverName = requestedHostName({data, length});
      std::shared_ptr<const TlsContext> other;
      try {
        other = options.switchTo(protocol, serverName);
      } catch (...) {
        other.reset();
      }
      if (other && switchContext(ssl, std::move(other))) return SSL_CLIENT_HELLO_SUCCESS;
      ERR_clear_error();
      *alert = SSL_AD_HANDSHAKE_FAILURE;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  if (!context->hasCertificate()) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Seals (enc = 1) or opens a session ticket with the shared keys.
int ticketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
              int enc) {
  auto* context = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (context == nullptr) return -1;
  TlsTicketKeys::Key key;
  bool previous = false;
  if (enc == 1) {
    if (!context->ticketKeys()->current(key)) return 0;
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return 0;
    std::memcpy(name, key.name.data(), key.name.size());
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv) != 1) return -1;
  } else {
    if (!context->ticketKeys()->find(name, key, previous)) return 0;  // unknown or retired: a full handshake
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv) != 1) return -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.macKey.data(), key.macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  int ok = EVP_MAC_CTX_set_params(mac, params);
  OPENSSL_cleanse(&key, sizeof key);
  if (ok != 1) return -1;
  return previous ? 2 : 1;  // 2: resumed, and sealed anew under the current key
}

}  // namespace

TlsTicketKeys::TlsTicketKeys(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  std::lock_guard lock(mutex_);
  rotateLocked();
  havePrevious_ = false;
}

TlsTicketKeys::~TlsTicketKeys() {
  OPENSSL_cleanse(&current_, sizeof current_);
  OPENSSL_cleanse(&previous_, sizeof previous_);
}

bool TlsTicketKeys::rotateLocked() {
  Key next;
  if (RAND_bytes(next.name.data(), next.name.size()) != 1 ||
      RAND_bytes(next.cipherKey.data(), next.cipherKey.size()) != 1 ||
      RAND_bytes(next.macKey.data(), next.macKey.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  previous_ = current_;
  havePrevious_ = true;
  current_ = next;
  OPENSSL_cleanse(&next, sizeof next);
  rotated_ = clock_();
  return true;
}

bool TlsTicketKeys::current(Key& key) {
  std::lock_guard lock(mutex_);
  // Without fresh random bytes the key stays a while longer rather than no ticket being sealed.
  if (clock_() - rotated_ >= kTicketKeyRotation) rotateLocked();
  key = current_;
  return true;
}

bool TlsTicketKeys::find(const unsigned char* name, Key& key, bool& previous) {
  std::lock_guard lock(mutex_);
  if (clock_() - rotated_ >= kTicketKeyRotation) rotateLocked();
  if (std::memcmp(name, current_.name.data(), current_.name.size()) == 0) {
    key = current_;
    previous = false;
    return true;
  }
  if (havePrevious_ && std::memcmp(name, previous_.name.data(), previous_.name.size()) == 0) {
    key = previous_;
    previous = true;
    return true;
  }
  return false;
}

void TlsTicketKeys::rotate() {
  std::lock_guard lock(mutex_);
  rotateLocked();
}

std::expected<std::shared_ptr<TlsContext>, TlsError> TlsContext::configured(
    std::shared_ptr<TlsTicketKeys> ticketKeys, TlsOptions options) {
  std::shared_ptr<TlsContext> context(new TlsContext());
  context->ticketKeys_ = ticketKeys ? std::move(ticketKeys) : std::make_shared<TlsTicketKeys>();
  context->alpnWire_ = alpnWireForm(options.protocols);
  context->options_ = std::move(options);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::unexpected(TlsError{TlsFile::Certificate, "TLS: " + takeOpenSslError()});
  context->context_ = ctx;
  auto fail = [&](const char* what) {
    return std::unexpected(
        TlsError{TlsFile::Certificate, std::string("TLS: ") + what + ": " + takeOpenSslError()});
  };

  SSL_CTX_set_app_data(ctx, context.get());
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail("protocol versions");
  // No renegotiation (a client could make the server redo its costliest step at will), no compression
  // (CRIME), and a peer that closes without close_notify ends the stream like one that sends it: HTTP
  // frames its own messages, and most clients just close.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return fail("cipher suites");
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return fail("TLS 1.3 cipher suites");
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return fail("groups");
  // No 0-RTT: early data can be replayed, and nothing here needs the round trip it saves.
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_recv_max_early_data(ctx, 0);
  // Tickets only: no session cache (per process, so per worker it would miss), the keys shared instead.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(ctx, static_cast<long>(std::chrono::seconds(kSessionLifetime).count()));
  SSL_CTX_set_num_tickets(ctx, kTicketsPerHandshake);
  if (SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
    return fail("session context");
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKey);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, context.get());
  SSL_CTX_set_client_hello_cb(ctx, onClientHello, context.get());
  // Idle connections give their record buffers back; writes may go out in part, from a buffer that moves
  // between attempts (the caller's pieces are gathered anew each time); reads take what the socket has.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  return context;
}

namespace {

// Gives `context` the certificate chain and its key, which must match.
std::expected<void, TlsError> useCertificate(SSL_CTX* ctx, const std::vector<CertPtr>& chain, EVP_PKEY* key,
                                             const std::string& certificateName, const std::string& keyName) {
  if (X509_check_private_key(chain.front().get(), key) != 1) {
    ERR_clear_error();
    return std::unexpected(TlsError{
        TlsFile::Key, "the key in " + keyName + " doesn't match the certificate in " + certificateName});
  }
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
    return std::unexpected(TlsError{TlsFile::Certificate, "TLS: certificate: " + takeOpenSslError()});
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
      return std::unexpected(TlsError{TlsFile::Certificate, "TLS: certificate chain: " + takeOpenSslError()});
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    std::string why = takeOpenSslError();
    return std::unexpected(TlsError{TlsFile::Key, "the key in " + keyName + " can't be used: " + why});
  }
  ERR_clear_error();
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const TlsContext>, TlsError> TlsContext::load(
    const std::string& certificateFile, const std::string& keyFile, std::shared_ptr<TlsTicketKeys> ticketKeys,
    TlsOptions options) {
  auto certificateBio = openFile(certificateFile);
  if (!certificateBio) return std::unexpected(TlsError{TlsFile::Certificate, certificateBio.error()});
  auto chain = readChain(certificateBio->get(), certificateFile);
  if (!chain) return std::unexpected(chain.error());
  auto keyBio = openFile(keyFile);
  if (!keyBio) return std::unexpected(TlsError{TlsFile::Key, keyBio.error()});
  auto key = readKey(keyBio->get(), keyFile);
  if (!key) return std::unexpected(key.error());
  auto context = configured(std::move(ticketKeys), std::move(options));
  if (!context) return std::unexpected(context.error());
  if (auto used = useCertificate((*context)->context_, *chain, key->get(), certificateFile, keyFile); !used)
    return std::unexpected(used.error());
  (*context)->hasCertificate_ = true;
  return std::shared_ptr<const TlsContext>(std::move(*context));
}

std::expected<std::shared_ptr<const TlsContext>, TlsError> TlsContext::fromPem(
    std::string_view chainPem, std::string_view keyPem, const std::string& name,
    std::shared_ptr<TlsTicketKeys> ticketKeys, TlsOptions options) {
  const std::string certificateName = name + "'s certificate";
  const std::string keyName = name + "'s key";
  auto certificateBio = memoryBio(chainPem);
  if (!certificateBio) return std::unexpected(TlsError{TlsFile::Certificate, certificateBio.error()});
  auto chain = readChain(certificateBio->get(), certificateName);
  if (!chain) return std::unexpected(chain.error());
  auto keyBio = memoryBio(keyPem);
  if (!keyBio) return std::unexpected(TlsError{TlsFile::Key, keyBio.error()});
  auto key = readKey(keyBio->get(), keyName);
  if (!key) return std::unexpected(key.error());
  auto context = configured(std::move(ticketKeys), std::move(options));
  if (!context) return std::unexpected(context.error());
  if (auto used = useCertificate((*context)->context_, *chain, key->get(), certificateName, keyName); !used)
    return std::unexpected(used.error());
  (*context)->hasCertificate_ = true;
  return std::shared_ptr<const TlsContext>(std::move(*context));
}

std::expected<std::shared_ptr<const TlsContext>, TlsError> TlsContext::withoutCertificate(
    std::shared_ptr<TlsTicketKeys> ticketKeys, TlsOptions options) {
  auto context = configured(std::move(ticketKeys), std::move(options));
  if (!context) return std::unexpected(context.error());
  return std::shared_ptr<const TlsContext>(std::move(*context));
}

const TlsContext* TlsContext::serving(ssl_st* ssl) noexcept {
  return static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

TlsContext::~TlsContext() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

std::shared_ptr<const TlsContext> TlsContextHolder::current() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void TlsContextHolder::replace(std::shared_ptr<const TlsContext> context) {
  {
    std::lock_guard lock(mutex_);
    context_.swap(context);
  }
  // The old one is let go outside the lock (freed here when no connection holds it any more).
}

}  // namespace web
