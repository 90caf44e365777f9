#pragma once
// Where instances that share the work leave the certificate for each other: the one that got it puts chain
// and key there, the others look at its version now and then and take it when it changed. What comes back
// is input from another machine: the manager checks it before it uses it.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace acme {

struct SharedCertificate {
  std::string chainPem;
  std::string keyPem;
};

class CertificateShare {
 public:
  virtual ~CertificateShare() = default;
  // A short text that changes whenever the certificate there does; nothing when none is there. Called on
  // the manager's thread, as are the others.
  virtual std::expected<std::optional<std::string>, std::string> version() = 0;
  // The certificate there and its version, bounded in size; nothing when none is there.
  virtual std::expected<std::optional<std::pair<SharedCertificate, std::string>>, std::string> fetch() = 0;
  // Puts `certificate` there in place of what was, all at once.
  virtual std::expected<void, std::string> put(const SharedCertificate& certificate) = 0;
};

// The version a share gives `chainPem`: the hex SHA-256 of it, so that every instance names one chain alike.
std::string certificateVersion(const std::string& chainPem);

}  // namespace acme
