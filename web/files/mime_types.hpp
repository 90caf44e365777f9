#pragma once
// Content types by file extension: a fixed table of the common web types, to which a host's MIME type file
// (one "type ext1 ext2 ..." per line) may add further extensions. Built once at start, read-only afterwards
// (safe to share between threads then).

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

// A content type, with whether text of it is worth compressing (isCompressibleType of compression.hpp),
// decided once when the table is built rather than for every answer.
struct ContentType {
  std::string type;
  bool compressible = false;
};

class MimeTypes {
 public:
  // The fixed table alone.
  MimeTypes();

  // The fixed table plus the extensions that the file at `path` adds; a missing or unreadable file adds none.
  static MimeTypes withHostFile(const std::string& path = "/etc/mime.types");

  // Adds the extensions of a MIME type file's text; an extension already known keeps its type. A "text/" type
  // without a charset gets "; charset=utf-8".
  void addFromText(std::string_view text);

  // The content type for `extension` (with its dot, such as ".CSS"; compared without regard to case),
  // or "" when it is unknown.
  std::string_view lookup(std::string_view extension) const;
  // The same, with its compressibility; null when the extension is unknown.
  const ContentType* find(std::string_view extension) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void addIfNew(std::string extension, std::string type);
  std::unordered_map<std::string, ContentType, Hash, std::equal_to<>> types_;  // keys lower case, with dot
};

// The extension of the last element of `path`: from its last "." on (".css"), or "" when it has none.
std::string_view fileExtension(std::string_view path) noexcept;

}  // namespace web
