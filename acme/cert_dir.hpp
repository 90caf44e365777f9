#pragma once
// CERT_DIR: the account key, the certificate chain and its key, the key of an order in flight and the
// renewal state. Every file is written whole or not at all (a temporary file, synced, renamed into place,
// then the folder synced), keys readable by the owner alone, the folder by the owner alone.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace acme {

inline constexpr std::string_view kAccountKeyFile = "account-key.pem";
inline constexpr std::string_view kCertificateFile = "certificate.pem";  // the leaf, then its chain
inline constexpr std::string_view kCertificateKeyFile = "certificate-key.pem";
inline constexpr std::string_view kOrderKeyFile =
    "order-key.pem";  // the key the order in flight is finalized with
inline constexpr std::string_view kStateFile = "renewal-state.json";

inline constexpr mode_t kKeyMode = 0600;
inline constexpr mode_t kPublicMode = 0644;
inline constexpr mode_t kFolderMode = 0700;

class CertDir {
 public:
  explicit CertDir(std::string path) : path_(std::move(path)) {}

  // Makes the folder (and its parents) where it is missing, and keeps it to its owner (0700).
  std::expected<void, std::string> prepare() const;
  // The path of `name` in the folder.
  std::string pathOf(std::string_view name) const;
  // The contents of `name`; nothing when there is no such file; a message when it can't be read or is larger
  // than kMaxStoredFile.
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) const;
  // Replaces `name` with `contents` in one step: a crash leaves the old file or the new one, never a part.
  std::expected<void, std::string> write(std::string_view name, std::string_view contents, mode_t mode) const;
  // Renames `name` to "<name>.corrupt-<UTC time>" so that it is kept but no longer read; the new name.
  std::expected<std::string, std::string> setAside(std::string_view name) const;
  // Removes `name`; no file is no failure.
  std::expected<void, std::string> remove(std::string_view name) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace acme
