#include "web/files/open_file_cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/loop_turn.hpp"
#include "web/files/limits.hpp"

namespace web {

// One opened regular file, kept by the turn and by every response still sending it.
struct TurnFile {
  FileHandle handle;
  struct stat st;
  std::shared_ptr<const std::string> content;  // read on the first demand, for everyone in the turn
};

namespace {

struct TurnEntry {
  std::string path;
  int error = 0;                   // when the open failed
  std::shared_ptr<TurnFile> file;  // when it gave a regular file
};

class TurnFiles final : public base::TurnListener {
 public:
  TurnEntry* find(std::string_view path) noexcept {
    for (TurnEntry& entry : entries_)
      if (entry.path == path) return &entry;
    return nullptr;
  }
  bool full() const noexcept { return entries_.size() >= kMaxTurnFiles; }
  TurnEntry& add(base::LoopTurn& turn, TurnEntry entry) {
    turn.atEnd(*this);
    entries_.push_back(std::move(entry));
    return entries_.back();
  }
  // Descriptors no response still uses are closed here.
  void turnEnded() noexcept override { entries_.clear(); }

 private:
  std::vector<TurnEntry> entries_;
};

thread_local TurnFiles turnFiles;

OpenFile sharedView(const std::shared_ptr<TurnFile>& file) {
  return OpenFile{FileHandle(file->handle.get(), file), file->st, file.get()};
}

}  // namespace

std::expected<OpenFile, int> openForTurn(const std::string& path, FileOpener open) {
  base::LoopTurn* turn = base::LoopTurn::current();
  if (turn == nullptr) return open(path.c_str());
  if (TurnEntry* seen = turnFiles.find(path)) {
    if (seen->file) return sharedView(seen->file);
    if (seen->error != 0) return std::unexpected(seen->error);
  }
  auto opened = open(path.c_str());
  if (turnFiles.full() || (opened && !S_ISREG(opened->st.st_mode))) return opened;
  if (!opened) {
    turnFiles.add(*turn, TurnEntry{path, opened.error(), nullptr});
    return opened;
  }
  auto shared = std::make_shared<TurnFile>(TurnFile{std::move(opened->handle), opened->st, nullptr});
  turnFiles.add(*turn, TurnEntry{path, 0, shared});
  return sharedView(shared);
}

std::expected<std::string, int> readUpTo(int fd, std::size_t limit) {
  std::string content;
  int error = 0;
  // Filled straight from the file: no byte is written before pread writes it.
  // The room is `limit`, not the size the callback is given: g++ 12's library passes the grown capacity,
  // which may be larger, and a file that grew meanwhile must not be read past the limit.
  content.resize_and_overwrite(limit, [fd, limit, &error](char* data, std::size_t) noexcept {
    std::size_t got = 0;
    while (got < limit) {
      ssize_t n = ::pread(fd, data + got, limit - got, static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return std::size_t{0};
      }
      if (n == 0) break;  // the file is shorter now than when it was looked at
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (error != 0) return std::unexpected(error);
  return content;
}

std::expected<std::shared_ptr<const std::string>, int> readSmallFile(const OpenFile& file) {
  TurnFile* shared = file.turnFile;
  if (shared != nullptr && shared->content) return shared->content;
  auto content = readUpTo(file.handle.get(), static_cast<std::size_t>(file.st.st_size));
  if (!content) return std::unexpected(content.error());
  auto kept = std::make_shared<const std::string>(std::move(*content));
  if (shared != nullptr) shared->content = kept;
  return kept;
}

}  // namespace web
