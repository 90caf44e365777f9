#pragma once
// The gzip forms of files made off the event loop: a file's content is read and compressed on a small pool
// of threads, and the form is kept (CompressedBodies) under a key of everything that identifies that content,
// so a changed file is never answered from memory.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/await_callback.hpp"
#include "base/work_pool.hpp"
#include "web/files/open_file_cache.hpp"
#include "web/handlers/compressed_bodies.hpp"

namespace web {

// The key of the gzip form of the file at `path` with stat `st`: its device and inode, size, and change and
// modification times to the nanosecond. A rewrite that keeps the size and puts the modification time back
// (`cp -p`, `touch -r`) still moves the change time, which no one can set.
std::string compressedFormKey(const std::string& path, const struct stat& st);

// Whether a form made from content read after `startedAt` (CLOCK_REALTIME_COARSE) may be kept for the file
// last seen as `before`: the file looks the same after the read (`after`), and its change time lies before
// the read began. A file changed within the current tick of the clock the kernel stamps files with might
// change again within it, without a new change time.
bool mayKeepForm(const struct stat& before, const struct stat& after,
                 const struct timespec& startedAt) noexcept;

// A compressed form being made: the file's gzip bytes, or the error number that stopped them.
using FormResult = std::expected<std::shared_ptr<const std::string>, int>;

// What the pool's thread and the waiting request share: whichever comes second of the result and the
// request's callback calls it.
class PendingForm {
 public:
  // Called on the pool's thread with the result.
  void finish(FormResult result);
  // Calls `report` with the result once there is one (at once if it is there already).
  void whenDone(base::Report<FormResult> report);

 private:
  std::mutex mutex_;
  std::optional<FormResult> result_;
  base::Report<FormResult> report_;
};

// Reads and compresses `file` on the calling thread, keeping the form as startCompression does.
FormResult compressFile(const OpenFile& file, const std::string& key, CompressedBodies& forms) noexcept;

// Queues the compression of `file` (the whole of it, as its stat says) on `pool`, its form kept in `forms`
// under `key` when mayKeepForm allows. Null when the pool's queue is full: the caller answers without
// compressing then, rather than wait.
// `file` stays usable by the caller when the queue was full.
std::shared_ptr<PendingForm> startCompression(base::WorkPool& pool, std::shared_ptr<const OpenFile> file,
                                              std::string key, std::shared_ptr<CompressedBodies> forms);

// Waits, without holding the loop, for `pending`'s result; resumes on the loop it was awaited on.
base::Task<FormResult> awaitForm(std::shared_ptr<PendingForm> pending);

}  // namespace web
