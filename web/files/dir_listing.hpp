#pragma once
// The HTML page that lists a directory's entries when it has no index page.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "web/http/response.hpp"

namespace web {

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // after following a symbolic link
};

// Every entry of the open directory `dir` except "." and "..", hidden ones included, in no particular order.
std::expected<std::vector<DirEntry>, std::error_code> readDirectory(FileHandle dir);

// The listing page: one link per entry, sorted by name, with "/" after each directory's name.
std::string renderDirListing(std::vector<DirEntry> entries);

// `text` with the characters that mean something in HTML replaced by references.
std::string escapeHtml(std::string_view text);

// `segment` percent-escaped so that it stands as one relative path segment: only letters, digits and "-._~"
// are kept as they are.
std::string escapePathSegment(std::string_view segment);

}  // namespace web
