/*
 * Holds the TLS certificate and key that the HTTPS listener uses, and swaps in a new pair while
 * the server runs. load() and awaiting() build the object, with a pair or without one, and both
 * put a context in the shared holder. adopt(), reload() and reloadIfChanged() read files into a
 * new context and replace the one in the holder only if that worked; they run under mutex_, so
 * that no two of them interleave. An empty certificate path marks that there is no pair yet.
 */
#include "certificates.hpp"

#include <sys/stat.h>

#include <utility>

#include "base/logger.hpp"

std::string certificateErrorMessage(const web::TlsError& error) {
  return std::string(error.file == web::TlsFile::Certificate ? "TLS_CERT_FILE" : "TLS_KEY_FILE") + ": " +
         error.message;
}

// A new file renamed into place shows in the inode, a file rewritten in place in its size or time.
// Nanoseconds count too, since two writes of equal size can fall in the same second.
bool SiteCertificates::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

SiteCertificates::SiteCertificates(TlsSettings settings, web::TlsOptions options,
                                   std::shared_ptr<web::TlsTicketKeys> ticketKeys,
                                   std::shared_ptr<web::TlsContextHolder> holder, Stamps stamps)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      ticketKeys_(std::move(ticketKeys)),
      holder_(std::move(holder)),
      loaded_(stamps) {}

SiteCertificates::~SiteCertificates() = default;

// stat() follows symbolic links, so a link turned to a renewed file (as ACME clients keep them) counts as
// a change.
SiteCertificates::Stamps SiteCertificates::stampsOf(const TlsSettings& settings) {
  auto stampOf = [](const std::string& path) {
    Stamp stamp;
    struct stat status {};
    // When stat() fails the stamp keeps its defaults, with a size of -1 that no real file has. So
    // a missing file equals itself at the next look, and counts as changed once it appears.
    if (::stat(path.c_str(), &status) == 0) {
      stamp.device = status.st_dev;
      stamp.inode = status.st_ino;
      stamp.size = status.st_size;
      stamp.changed = status.st_mtim;
    }
    return stamp;
  };
  return {stampOf(settings.certificateFile), stampOf(settings.keyFile)};
}

namespace {

// HTTP/2 first where the client speaks it (every browser does over HTTPS), else HTTP/1.1.
web::TlsOptions siteProtocols() {
  web::TlsOptions options;
  options.protocols = {"h2", "http/1.1"};
  return options;
}

}  // namespace

std::expected<std::unique_ptr<SiteCertificates>, std::string> SiteCertificates::load(
    const TlsSettings& settings) {
  // Stamped before reading, so that a change while the files are read is seen at the next look.
  Stamps stamps = stampsOf(settings);
  auto ticketKeys = std::make_shared<web::TlsTicketKeys>();
  auto context =
      web::TlsContext::load(settings.certificateFile, settings.keyFile, ticketKeys, siteProtocols());
  if (!context) return std::unexpected(certificateErrorMessage(context.error()));
  auto holder = std::make_shared<web::TlsContextHolder>(std::move(*context));
  return std::unique_ptr<SiteCertificates>(
      new SiteCertificates(settings, siteProtocols(), std::move(ticketKeys), std::move(holder), stamps));
}

std::expected<std::unique_ptr<SiteCertificates>, std::string> SiteCertificates::awaiting(
    web::TlsOptions handshakes) {
  web::TlsOptions options = siteProtocols();
  // Only the switch is taken from the caller's options; the protocols stay the site's own.
  options.switchingProtocols = std::move(handshakes.switchingProtocols);
  options.switchTo = std::move(handshakes.switchTo);
  auto ticketKeys = std::make_shared<web::TlsTicketKeys>();
  auto context = web::TlsContext::withoutCertificate(ticketKeys, options);
  if (!context) return std::unexpected(context.error().message);
  auto holder = std::make_shared<web::TlsContextHolder>(std::move(*context));
  // The empty paths make serving() false and keep both reloads from touching a file until adopt()
  // fills them in.
  return std::unique_ptr<SiteCertificates>(
      new SiteCertificates(TlsSettings{}, std::move(options), std::move(ticketKeys), std::move(holder), {}));
}

std::expected<void, std::string> SiteCertificates::adopt(const std::string& certificateFile,
                                                         const std::string& keyFile) {
  TlsSettings files{certificateFile, keyFile};
  std::lock_guard lock(mutex_);
  Stamps stamps = stampsOf(files);
  auto context = web::TlsContext::load(certificateFile, keyFile, ticketKeys_, options_);
  // Nothing has been changed up to here, so a refused pair leaves the holder, the paths and the
  // stamps as they were.
  if (!context) return std::unexpected(context.error().message);
  holder_->replace(std::move(*context));
  settings_.certificateFile = certificateFile;
  settings_.keyFile = keyFile;
  loaded_ = stamps;
  adopted_ = true;
  return {};
}

bool SiteCertificates::serving() const {
  std::lock_guard lock(mutex_);
  return !settings_.certificateFile.empty();
}

bool SiteCertificates::reload() {
  std::lock_guard lock(mutex_);
  if (settings_.certificateFile.empty()) return false;
  return reloadLocked(stampsOf(settings_));
}

bool SiteCertificates::reloadIfChanged() {
  std::lock_guard lock(mutex_);
  // An adopted pair's files are written by the certificate manager, which hands each new pair over once
  // both are in place: a look between its two renames would find a certificate without its key.
  if (settings_.certificateFile.empty() || adopted_) return false;
  Stamps stamps = stampsOf(settings_);
  if (stamps == loaded_) return false;
  return reloadLocked(stamps);
}

bool SiteCertificates::reloadLocked(Stamps stamps) {
  // Set before the load, so that it holds for a failed one too. A renewal caught half written
  // fails once; the next look finds equal stamps and returns false, and when the rest is written
  // the stamps differ and the pair is tried again.
  loaded_ = stamps;
  auto context = web::TlsContext::load(settings_.certificateFile, settings_.keyFile, ticketKeys_, options_);
  if (!context) {
    base::log(base::LogLevel::Error,
              "Failed to load certificate: " +
                  (adopted_ ? context.error().message : certificateErrorMessage(context.error())));
    return false;
  }
  holder_->replace(std::move(*context));
  base::log("Certificate reloaded");
  return true;
}
