#include "web/files/open_file_cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "web/files/limits.hpp"
#include "web/http/loop_turn.hpp"

namespace web {

namespace {

// One opened regular file, kept by the turn and by every response still sending it.
struct SharedFile {
  FileHandle handle;
  struct stat st;
  std::optional<std::string> content;  // read on the first demand
};

struct TurnEntry {
  std::string path;
  int error = 0;                     // when the open failed
  std::shared_ptr<SharedFile> file;  // when it gave a regular file
};

class TurnFiles final : public TurnListener {
 public:
  TurnEntry* find(std::string_view path) noexcept {
    for (TurnEntry& entry : entries_)
      if (entry.path == path) return &entry;
    return nullptr;
  }
  SharedFile* findByDescriptor(int fd) noexcept {
    for (TurnEntry& entry : entries_)
      if (entry.file && entry.file->handle.get() == fd) return entry.file.get();
    return nullptr;
  }
  bool full() const noexcept { return entries_.size() >= kMaxTurnFiles; }
  TurnEntry& add(LoopTurn& turn, TurnEntry entry) {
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

OpenFile sharedView(const std::shared_ptr<SharedFile>& file) {
  return OpenFile{FileHandle(file->handle.get(), file), file->st};
}

}  // namespace

std::expected<OpenFile, int> openForTurn(const std::string& path, FileOpener open) {
  LoopTurn* turn = LoopTurn::current();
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
  auto shared = std::make_shared<SharedFile>(SharedFile{std::move(opened->handle), opened->st, std::nullopt});
  turnFiles.add(*turn, TurnEntry{path, 0, shared});
  return sharedView(shared);
}

std::expected<std::string, int> readUpTo(int fd, std::size_t limit) {
  std::string content(limit, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

std::expected<std::string, int> readSmallFile(const FileHandle& file, std::uint64_t size) {
  SharedFile* shared = LoopTurn::current() != nullptr ? turnFiles.findByDescriptor(file.get()) : nullptr;
  if (shared == nullptr) return readUpTo(file.get(), static_cast<std::size_t>(size));
  if (!shared->content) {
    auto content = readUpTo(file.get(), static_cast<std::size_t>(size));
    if (!content) return content;
    shared->content = std::move(*content);
  }
  return *shared->content;
}

}  // namespace web
