#pragma once
// Files opened during one turn of the calling thread's event loop (web/http/loop_turn.hpp), shared by the
// requests of that turn: a burst of requests for one file costs one open, and a file changed, added or
// removed on disk is seen by the first request of the next turn, since nothing is kept longer. Outside a turn
// every open is the caller's own.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "web/http/response.hpp"

namespace web {

struct TurnFile;  // what a turn keeps of a regular file it shares

// A file or directory open for reading, with what fstat said of it.
struct OpenFile {
  FileHandle handle;
  struct stat st;
  // The turn's entry when this is a file the turn shares (kept alive by `handle`); else null.
  TurnFile* turnFile = nullptr;
};

// A way of opening a path; fails with an error number.
using FileOpener = std::expected<OpenFile, int> (*)(const char* path);

// Opens `path` with `open`, or shares what this turn opened for the same path already. A regular file is
// shared (the handle given out keeps the turn's descriptor open for as long as it is used), a failure is
// repeated for the rest of the turn, and a directory is opened for each caller. Each thread keeps its own
// turn's files.
std::expected<OpenFile, int> openForTurn(const std::string& path, FileOpener open);

// Up to `limit` bytes from the start of the open file `fd` (fewer when it is shorter). Fails with the error
// number.
std::expected<std::string, int> readUpTo(int fd, std::size_t limit);

// The content of the regular file `file` (at most kInMemoryFileBytes of limits.hpp), read once per turn for
// everyone sharing it, and never changed afterwards, so answers send it without a copy; shorter when the
// file shrank since its fstat. Fails with the error number.
std::expected<std::shared_ptr<const std::string>, int> readSmallFile(const OpenFile& file);

}  // namespace web
