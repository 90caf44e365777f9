#pragma once
// The server's TLS configuration: a certificate chain and its key from PEM files (or memory), the protocol
// versions, cipher suites and groups we allow, the application protocols offered by ALPN, and session
// tickets whose keys all workers share and that rotate. One context serves every worker; a reload makes a
// new one and swaps it in, while connections keep the one they started with. A context may hand some
// handshakes, picked by their ALPN offer, to another context (the caller's switch). Internal to web/.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace web {

// A ticket is sealed with the current key; the key rotates this often and the one before it still opens
// tickets, so a ticket resumes for up to twice this and no key lives longer than a day.
inline constexpr std::chrono::hours kTicketKeyRotation{12};
// How long a session may be resumed: a ticket older than this is refused even while its key is kept.
inline constexpr std::chrono::hours kSessionLifetime{12};

// The keys that seal and open session tickets, shared by every context made from the same certificates
// over the life of the process, so that a reload or another worker still resumes a session. Thread-safe.
class TlsTicketKeys {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Fresh random keys; `clock` tells when the current one is due to rotate (steady_clock by default).
  explicit TlsTicketKeys(Clock clock = {});
  ~TlsTicketKeys();
  TlsTicketKeys(const TlsTicketKeys&) = delete;
  TlsTicketKeys& operator=(const TlsTicketKeys&) = delete;

  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipherKey{};  // AES-256-CBC
    std::array<unsigned char, 32> macKey{};     // HMAC-SHA256
  };

  // The key to seal a new ticket with, rotating first when it is due; false when no random bytes could
  // be had for a new one.
  bool current(Key& key);
  // The key named `name`, and whether it is the previous one (its tickets are then sealed anew); false
  // when no kept key has that name.
  bool find(const unsigned char* name, Key& key, bool& previous);
  // Makes a new current key now; the current one becomes the previous one and the previous one goes.
  void rotate();

 private:
  bool rotateLocked();
  Clock clock_;
  std::mutex mutex_;
  Key current_;
  Key previous_;
  bool havePrevious_ = false;
  std::chrono::steady_clock::time_point rotated_;
};

// Which of the two files a failure is about, so that the caller can name the setting that gave it.
enum class TlsFile : std::uint8_t { Certificate, Key };

struct TlsError {
  TlsFile file;
  std::string message;  // "can't read /etc/x.pem: No such file or directory", "has expired", ...
};

class TlsContext;

// Gives a handshake whose client offers `protocol` by ALPN for `serverName` (from server_name; empty when
// it names none) a context of its own; null: the handshake fails. Called on a worker's thread while the
// ClientHello is answered, so it must not block; thread-safe.
using TlsContextSwitch =
    std::function<std::shared_ptr<const TlsContext>(std::string_view protocol, std::string_view serverName)>;

struct TlsOptions {
  // The application protocols ALPN may select, in our order of preference.
  std::vector<std::string> protocols{"http/1.1"};
  // A handshake whose ALPN offers one of these goes to the context `switchTo` gives (when set) instead.
  std::vector<std::string> switchingProtocols;
  TlsContextSwitch switchTo;
  // Connections served by this context end once the handshake is done, sending nothing else: the
  // handshake is the whole answer (a certificate shown as a proof).
  bool handshakeOnly = false;
};

class TlsContext {
 public:
  // Loads the PEM certificate chain (the certificate first) and its PEM private key (ECDSA or RSA); fails
  // when either can't be read, the key doesn't match the certificate, or the certificate isn't valid now.
  // Tickets are sealed with `ticketKeys` (made here when null).
  static std::expected<std::shared_ptr<const TlsContext>, TlsError> load(
      const std::string& certificateFile, const std::string& keyFile,
      std::shared_ptr<TlsTicketKeys> ticketKeys = nullptr, TlsOptions options = {});
  // As load, from the PEM text of a certificate chain and of its key held in memory; a failure's message
  // names them as `name`'s certificate and key.
  static std::expected<std::shared_ptr<const TlsContext>, TlsError> fromPem(
      std::string_view chainPem, std::string_view keyPem, const std::string& name,
      std::shared_ptr<TlsTicketKeys> ticketKeys = nullptr, TlsOptions options = {});
  // A context without a certificate: it completes only the handshakes its switch gives another context,
  // and refuses every other one at its ClientHello with a handshake_failure alert. For a listener that
  // waits for its first certificate.
  static std::expected<std::shared_ptr<const TlsContext>, TlsError> withoutCertificate(
      std::shared_ptr<TlsTicketKeys> ticketKeys = nullptr, TlsOptions options = {});
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // OpenSSL's context, for the connections made from it.
  ssl_ctx_st* native() const noexcept { return context_; }
  const std::shared_ptr<TlsTicketKeys>& ticketKeys() const noexcept { return ticketKeys_; }
  // The protocols ALPN may select, in ALPN's wire form (each a length byte and its name).
  const std::string& alpnWire() const noexcept { return alpnWire_; }
  const TlsOptions& options() const noexcept { return options_; }
  bool hasCertificate() const noexcept { return hasCertificate_; }
  // The context connection `ssl` is served by now: the one it was made from, or the one a switch gave it.
  static const TlsContext* serving(ssl_st* ssl) noexcept;

 private:
  TlsContext() = default;
  // A context with our protocol versions, suites, tickets and ALPN, and no certificate yet.
  static std::expected<std::shared_ptr<TlsContext>, TlsError> configured(
      std::shared_ptr<TlsTicketKeys> ticketKeys, TlsOptions options);
  ssl_ctx_st* context_ = nullptr;
  std::shared_ptr<TlsTicketKeys> ticketKeys_;
  std::string alpnWire_;
  TlsOptions options_;
  bool hasCertificate_ = false;
};

// The context new connections start with, swapped whole on a reload; connections in flight keep theirs.
// Thread-safe.
class TlsContextHolder {
 public:
  explicit TlsContextHolder(std::shared_ptr<const TlsContext> context) : context_(std::move(context)) {}
  // The context for a new connection.
  std::shared_ptr<const TlsContext> current() const;
  // From now on new connections start with `context`.
  void replace(std::shared_ptr<const TlsContext> context);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TlsContext> context_;
};

}  // namespace web
