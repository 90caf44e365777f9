#include "web/files/file_validators.hpp"

#include <charconv>

#include "web/http/http_date.hpp"

namespace web {

// Without snprintf, whose format parsing took a fifteenth of a small file's whole answer when tags were made
// for every answer.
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

}  // namespace web
