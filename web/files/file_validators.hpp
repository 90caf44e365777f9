#pragma once
// What validates an answer carrying a file: its strong entity tag and its modification time, with the text
// each has in the answer's ETag and Last-Modified fields.

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

namespace web {

// A strong entity tag from the file's size and modification time to the nanosecond: any change a stat can
// see changes it. "\"<seconds>.<nanoseconds>-<size>\"", in hex.
std::string entityTag(const struct stat& st);

// The file's modification time in whole seconds; empty when it is unset, which says nothing about the file.
std::optional<std::time_t> modificationTime(const struct stat& st) noexcept;

struct FileValidators {
  std::string entityTag;                    // as entityTag() gives it
  std::optional<std::time_t> lastModified;  // as modificationTime() gives it
  std::string lastModifiedText;             // the HTTP date of `lastModified`; empty when that is empty
};

FileValidators fileValidators(const struct stat& st);

}  // namespace web
