#pragma once
// The static file service: files and directories below a root directory, served for the requests whose path
// starts with a prefix. The directory is read afresh on every request: what one turn of the event loop opened
// is shared by that turn's requests only (open_file_cache.hpp), and only the gzip forms of text files are
// kept longer, by everything that identifies a file's content (file_compression.hpp), so a changed file is
// never served from memory. Those forms are made on a small pool of threads, never on the event loop.

#include <cstddef>
#include <memory>
#include <string>

#include "base/work_pool.hpp"
#include "web/files/limits.hpp"
#include "web/files/mime_types.hpp"
#include "web/handlers/compressed_bodies.hpp"
#include "web/http/handler.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace web {

// The status that answers a failure to open or read a file with error number `errnoValue`: 404 for a name
// that can be no file there (missing, below a file, too long, a loop of links), 403 for a refused permission
// or something that is no regular file or directory, 500 for anything else.
int fileErrorStatus(int errnoValue) noexcept;

// The plain-text answer with that status ("404 page not found", "403 Forbidden", "500 Internal Server
// Error").
Response fileErrorResponse(int errnoValue);

struct FileServerOptions {
  // The bytes of gzip forms of files kept at once (keys and forms), across all files and versions.
  std::size_t compressedFormCacheBytes = kCompressedFileCacheBytes;
};

class FileServer {
 public:
  // `prefix` is cut from the request's path; what remains names a file below `rootDir`, which need not exist
  // yet. `types` gives content types by extension.
  FileServer(std::string prefix, std::string rootDir, MimeTypes types, FileServerOptions options = {});

  // The answer to `request`: a file (streamed from disk, or its gzip form when the request accepts it), a
  // directory's index page or listing, a redirect, a conditional or range answer, or an error; or, when the
  // gzip form of a file has to be made first, the task that answers once the pool has made it. A HEAD
  // request, or one that comes while the pool's queue is full, gets the identity form unless the gzip form is
  // kept already. Thread-safe.
  Handler::Outcome answer(const Request& request) const;
  // The same answer, waited for on the calling thread (which is then held while a form is made): for
  // callers outside an event loop.
  Response serve(const Request& request) const;

 private:
  // answer(), or serve() when `compressHere`.
  Handler::Outcome answerHere(const Request& request, bool compressHere) const;

  std::string prefix_;
  std::string rootDir_;
  MimeTypes types_;
  std::shared_ptr<CompressedBodies> compressed_;  // thread-safe itself, so shared by every request
  std::unique_ptr<base::WorkPool> compressors_;   // last: its work, which uses the cache, ends first
};

// Serves the files below `rootDir` for requests whose path starts with `prefix` (cut from both the decoded
// and the raw path). The host's MIME type file is read once, here. An at-once-or-later handler (it waits
// only for a gzip form being made); thread-safe.
Handler fileServer(std::string prefix, std::string rootDir, FileServerOptions options = {});

}  // namespace web
