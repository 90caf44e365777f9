#pragma once
// The one way paths are cleaned: by the router on the path as sent, by the file service on the decoded path.

#include <string>
#include <string_view>

namespace web {

// How a segment is recognised as "." or "..".
enum class DotSegments {
  asWritten,  // byte for byte: for a path whose escapes are already undone
  unescaped,  // by its percent-decoded form ("%2e%2E" is ".."): for a path still as sent
};

// `rooted` (which starts with "/") with empty segments dropped and "." and ".." segments resolved, never
// climbing above "/"; every other segment is kept byte for byte, and a closing slash is kept ("/a//b/../c/"
// gives "/a/c/", "/.." gives "/"). Thread-safe; works on any bytes.
std::string cleanPath(std::string_view rooted, DotSegments dots);

// Whether `rawPath` (which starts with "/") is clean as it stands, as sent: nothing escaped, and no "." or
// ".." segment and no empty segment before the last. Such a path is its own cleaned form, found without
// copies.
bool isPlainCleanPath(std::string_view rawPath) noexcept;

}  // namespace web
