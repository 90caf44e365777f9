#pragma once
// The static file service: files and directories below a root directory, served for the requests whose path
// starts with a prefix. The directory is read afresh on every request; nothing is cached.

#include <string>

#include "web/http/handler.hpp"
#include "web/files/mime_types.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace web {

// The status that answers a failure to open or read a file with error number `errnoValue`: 404 for a missing
// file or directory, 403 for a refused permission, 500 for anything else.
int fileErrorStatus(int errnoValue) noexcept;

// The plain-text answer with that status ("404 page not found", "403 Forbidden", "500 Internal Server
// Error").
Response fileErrorResponse(int errnoValue);

class FileServer {
 public:
  // `prefix` is cut from the request's path; what remains names a file below `rootDir`, which need not exist
  // yet. `types` gives content types by extension.
  FileServer(std::string prefix, std::string rootDir, MimeTypes types);

  // The answer to `request`: a file (streamed from disk), a directory's index page or listing, a redirect,
  // a conditional or range answer, or an error. Thread-safe.
  Response serve(const Request& request) const;

 private:
  std::string prefix_;
  std::string rootDir_;
  MimeTypes types_;
};

// Serves the files below `rootDir` for requests whose path starts with `prefix` (cut from both the decoded
// and the raw path). The host's MIME type file is read once, here. An immediate handler; thread-safe.
Handler fileServer(std::string prefix, std::string rootDir);

}  // namespace web
