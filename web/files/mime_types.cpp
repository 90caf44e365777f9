/*
 * Answers which content type belongs to a file extension, from one hash map. The constructor fills
 * the map from the fixed table, and host text is then added without replacing keys already there,
 * so the order of filling decides which type wins. Compressibility is worked out on insertion,
 * which leaves a lookup only reading. Nothing here locks, so filling must be over before threads
 * share the object.
 */
#include "web/files/mime_types.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "base/ascii.hpp"
#include "web/files/limits.hpp"
#include "web/handlers/compression.hpp"

namespace web {

namespace {

// Extensions must be written in lower case with their dot: the constructor copies them as they
// are, and find() lowers only what it is asked for.
struct KnownType {
  std::string_view extension;
  std::string_view type;
};

// These win over anything a host file says, so the site's own assets go out the same on every machine.
constexpr KnownType kKnownTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Counting '\r' as space keeps it off the last extension of a line that ends in "\r\n".
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A type such as "text/plain" or "text/plain; format=flowed" with a charset added when it has none.
std::string withUtf8Charset(std::string type) {
  // The lowered copy serves the tests only, so the type keeps its own case.
  std::string lower = base::ascii::lower(type);
  if (lower.starts_with("text/") && lower.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

}  // namespace

MimeTypes::MimeTypes() {
  for (const auto& known : kKnownTypes)
    types_.emplace(known.extension, ContentType{std::string(known.type), isCompressibleType(known.type)});
}

MimeTypes MimeTypes::withHostFile(const std::string& path) {
  MimeTypes types;
  std::ifstream in(path, std::ios::binary);
  if (!in) return types;
  std::ostringstream text;
  text << in.rdbuf();
  types.addFromText(text.str());
  return types;
}

void MimeTypes::addFromText(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    std::string_view type;
    bool first = true;
    while (!line.empty()) {
      std::size_t start = 0;
      while (start < line.size() && isSpace(line[start])) ++start;
      std::size_t stop = start;
      while (stop < line.size() && !isSpace(line[stop])) ++stop;
      std::string_view word = line.substr(start, stop - start);
      line = line.substr(stop);
      // From "text/plain txt LOG # x", ".txt" and ".log" are added before the '#' stops the line.
      // An empty word means only spaces were left.
      if (word.empty() || word.front() == '#') break;  // a comment runs to the end of the line
      if (first) {
        type = word;
        first = false;
      } else {
        // Built by appending: g++ 12 warns falsely (-Wrestrict) on "." + std::string when optimising.
        std::string extension(1, '.');
        extension += base::ascii::lower(word);
        addIfNew(std::move(extension), withUtf8Charset(std::string(type)));
      }
    }
  }
}

void MimeTypes::addIfNew(std::string extension, std::string type) {
  if (type.find('/') == std::string::npos) return;
  // Worked out before `type` is moved from in the next statement, where braces evaluate left to
  // right.
  const bool compressible = isCompressibleType(type);
  types_.try_emplace(std::move(extension), ContentType{std::move(type), compressible});
}

std::string_view MimeTypes::lookup(std::string_view extension) const {
  const ContentType* found = find(extension);
  return found == nullptr ? std::string_view() : std::string_view(found->type);
}

const ContentType* MimeTypes::find(std::string_view extension) const {
  // The bound protects the fixed buffer below; a longer extension counts as unknown.
  if (extension.empty() || extension.size() > kMaxExtensionBytes) return nullptr;
  char buffer[kMaxExtensionBytes];
  for (std::size_t i = 0; i < extension.size(); ++i) buffer[i] = base::ascii::lower(extension[i]);
  // The transparent hash lets the map be searched by view, without building a string.
  auto it = types_.find(std::string_view(buffer, extension.size()));
  return it == types_.end() ? nullptr : &it->second;
}

// Scans backwards, so "a.tar.gz" gives ".gz", and "/a.b/c" gives "" because the slash is met
// first. The result points into `path`.
std::string_view fileExtension(std::string_view path) noexcept {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace web
