#pragma once
// The server's TLS configuration: a certificate chain and its key from PEM files, the protocol versions,
// cipher suites and groups we allow, the application protocols offered by ALPN, and session tickets
// whose keys all workers share and that rotate. One context serves every worker; a reload makes a new
// one and swaps it in, while connections keep the one they started with. Internal to web/.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssl_ctx_st;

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

struct TlsOptions {
  // The application protocols ALPN may select, in our order of preference.
  std::vector<std::string> protocols{"http/1.1"};
};

class TlsContext {
 public:
  // Loads the PEM certificate chain (the certificate first) and its PEM private key (ECDSA or RSA); fails
  // when either can't be read, the key doesn't match the certificate, or the certificate isn't valid now.
  // Tickets are sealed with `ticketKeys` (made here when null).
  static std::expected<std::shared_ptr<const TlsContext>, TlsError> load(
      const std::string& certificateFile, const std::string& keyFile,
      std::shared_ptr<TlsTicketKeys> ticketKeys = nullptr, TlsOptions options = {});
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // OpenSSL's context, for the connections made from it.
  ssl_ctx_st* native() const noexcept { return context_; }
  const std::shared_ptr<TlsTicketKeys>& ticketKeys() const noexcept { return ticketKeys_; }
  // The protocols ALPN may select, in ALPN's wire form (each a length byte and its name).
  const std::string& alpnWire() const noexcept { return alpnWire_; }

 private:
  TlsContext() = default;
  ssl_ctx_st* context_ = nullptr;
  std::shared_ptr<TlsTicketKeys> ticketKeys_;
  std::string alpnWire_;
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
