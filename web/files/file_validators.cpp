#include "web/files/file_validators.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "web/http/http_date.hpp"

namespace web {

namespace {

// Enough for the files a thread serves over and over; another one costs a formatting, nothing more.
constexpr std::size_t kMemoSlots = 16;

struct MemoSlot {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::int64_t size = 0;
  std::shared_ptr<const FileValidators> validators;  // null while the slot is unused
};

thread_local std::array<MemoSlot, kMemoSlots> memo;

}  // namespace

// Made for every answer that has no turn's entry to keep it, so without snprintf, whose format parsing took a
// fifteenth of a small file's whole answer.
std::string entityTag(const struct stat& st) {
  std::string tag;
  tag.reserve(52);  // 2 quotes, '.', '-' and three numbers of at most 16 hex digits
  auto appendHex = [&tag](unsigned long long n) {
    char digits[16];
    tag.append(digits, std::to_chars(digits, digits + sizeof digits, n, 16).ptr);
  };
  tag += '"';
  appendHex(static_cast<unsigned long long>(st.st_mtim.tv_sec));
  tag += '.';
  appendHex(static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  tag += '-';
  appendHex(static_cast<unsigned long long>(st.st_size));
  tag += '"';
  return tag;
}

std::optional<std::time_t> modificationTime(const struct stat& st) noexcept {
  if (st.st_mtim.tv_sec <= 0) return std::nullopt;
  return st.st_mtim.tv_sec;
}

FileValidators fileValidators(const struct stat& st) {
  FileValidators v{entityTag(st), modificationTime(st), {}};
  if (v.lastModified) v.lastModifiedText = formatHttpDate(*v.lastModified);
  return v;
}

std::shared_ptr<const FileValidators> sharedValidators(const struct stat& st) {
  const auto seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const auto nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  const auto size = static_cast<std::int64_t>(st.st_size);
  const auto mix = static_cast<std::uint64_t>(seconds) * 0x9E3779B97F4A7C15u ^
                   static_cast<std::uint64_t>(nanoseconds) * 0xC2B2AE3D27D4EB4Fu ^ static_cast<std::uint64_t>(size);
  MemoSlot& slot = memo[(mix >> 32) % kMemoSlots];
  if (slot.validators == nullptr || slot.seconds != seconds || slot.nanoseconds != nanoseconds ||
      slot.size != size) {
    slot = MemoSlot{seconds, nanoseconds, size, std::make_shared<const FileValidators>(fileValidators(st))};
  }
  return slot.validators;
}

}  // namespace web
