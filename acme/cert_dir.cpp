/*
 * Keeps named files in one folder so that a reader finds either the old contents or the new, even
 * after a crash. Replacing a file goes through a temporary one beside it, which is filled, synced
 * and renamed over the target, and the folder is synced last. The object holds only the folder's
 * path and keeps no file open between calls. The folder has to exist before anything is written,
 * which is what the preparing call sees to. Failures come back as messages built from errno, with
 * a missing file told apart from an unreadable one.
 */
#include "acme/cert_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <utility>

#include "acme/limits.hpp"

namespace acme {
namespace {

// Reads errno, so it has to run before any other system call, including a close or unlink during
// cleanup, can change it.
std::string why(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> CertDir::prepare() const {
  std::error_code error;
  std::filesystem::create_directories(path_, error);
  if (error) return std::unexpected("could not make " + path_ + ": " + error.message());
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) return std::unexpected(why("could not look at", path_));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(path_ + " is not a folder");
  // The mask takes in the setuid, setgid and sticky bits too. A folder at 0755 is changed to 0700,
  // while one already at 0700 skips the chmod.
  if ((status.st_mode & 07777) != kFolderMode && ::chmod(path_.c_str(), kFolderMode) != 0)
    return std::unexpected(why("could not keep to its owner", path_));
  return {};
}

std::string CertDir::pathOf(std::string_view name) const {
  std::string path = path_;
  // "certs" and "certs/" both give "certs/name"; an empty path gives the bare name, not one under
  // the root.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::expected<std::optional<std::string>, std::string> CertDir::read(std::string_view name) const {
  std::string path = pathOf(name);
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(why("could not open", path));
  }
  std::string contents;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(why("could not read", path));
    }
    if (got == 0) break;
    // Checked before appending, so the contents never grow past the limit; a file of exactly that
    // size is still read.
    if (contents.size() + static_cast<std::size_t>(got) > kMaxStoredFile)
      return std::unexpected(path + " is larger than " + std::to_string(kMaxStoredFile) + " bytes");
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(contents));
}

std::expected<void, std::string> CertDir::write(std::string_view name, std::string_view contents,
                                                mode_t mode) const {
  std::string target = pathOf(name);
  // A name of its own per write, so two writers (or a crash's leftover) never share a temporary file.
  std::string temporary =
      target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  // O_EXCL refuses a name that already exists. The umask can only take bits away here, so the file
  // is never more open than the mode asked for.
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(why("could not create", temporary));
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    // The message was built before the unlink above ran, so it still tells the first error.
    return std::unexpected(std::move(message));
  };
  // The mode asked for, whatever the process's umask made of it.
  if (::fchmod(file.get(), mode) != 0) return fail(why("could not set the mode of", temporary));
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t put = ::write(file.get(), contents.data() + written, contents.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(why("could not write", temporary));
    }
    // A write may take only part of the bytes; the next round goes on from there.
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(file.get()) != 0) return fail(why("could not sync", temporary));
  // Released first, so that the destructor doesn't close the same number again when close reports
  // a failure.
  if (::close(file.release()) != 0) return fail(why("could not close", temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(why("could not rename into place", target));
  // The rename itself lasts only once the folder's entry is on disk.
  Descriptor folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place and the temporary name is gone, so a failure here is reported
  // without undoing anything.
  if (folder.get() < 0 || ::fsync(folder.get()) != 0)
    return std::unexpected(why("could not sync the folder", path_));
  return {};
}

std::expected<std::string, std::string> CertDir::setAside(std::string_view name) const {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  std::string from = pathOf(name);
  std::string to = from + ".corrupt-" + stamp;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(why("could not set aside", from));
  return to;
}

std::expected<void, std::string> CertDir::remove(std::string_view name) const {
  std::string path = pathOf(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(why("could not remove", path));
  return {};
}

}  // namespace acme
