/*
 * Reads an open directory into a vector of entries, and renders such a vector as an HTML page of
 * relative links. Reading leaves the order open, and rendering sorts. Each name is escaped for the
 * two places it appears in: percent-escaped as the link's target and HTML-escaped as the text
 * shown.
 */
#include "web/files/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace web {

namespace {

bool isUnreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

std::expected<std::vector<DirEntry>, std::error_code> readDirectory(FileHandle dir) {
  DIR* raw = ::fdopendir(dir.get());
  if (!raw) return std::unexpected(std::error_code(errno, std::system_category()));
  // Only after fdopendir has succeeded: on failure the descriptor still belongs to `dir`, and from
  // here on closedir closes it.
  dir.release();  // the stream owns the descriptor now
  std::unique_ptr<DIR, DirCloser> stream(raw);

  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (!e) {
      if (errno != 0) return std::unexpected(std::error_code(errno, std::system_category()));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry{e->d_name, e->d_type == DT_DIR};
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // A link to a directory is served as one, so it is listed as one.
      struct stat st;
      // The flags of 0 make fstatat follow the link. A dangling link fails the call and is listed
      // as no directory, rather than failing the whole listing.
      entry.isDirectory = ::fstatat(::dirfd(stream.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string renderDirListing(std::vector<DirEntry> entries) {
  // Names compare byte by byte and without their slash, so "Z" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string page =
      "<!DOCTYPE html>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const auto& entry : entries) {
    std::string shown = entry.name;
    std::string href = escapePathSegment(entry.name);
    if (entry.isDirectory) {
      shown += '/';
      // Added after the escaping, which would have turned it into "%2F".
      href += '/';
    }
    page += "<a href=\"";
    page += escapeHtml(href);
    page += "\">";
    page += escapeHtml(shown);
    page += "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

// One pass over the input, so the "&" of a reference just written is not escaped again.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // A plain char can be negative above 0x7F, and shifting it would index before `kHex`. As
    // unsigned, the byte 0xC3 gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace web
