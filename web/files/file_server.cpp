#include "web/files/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <utility>

#include "web/files/byte_ranges.hpp"
#include "web/files/conditional.hpp"
#include "web/files/dir_listing.hpp"
#include "web/http/clean_path.hpp"
#include "web/http/http_date.hpp"
#include "web/http/redirect.hpp"
#include "web/http/sniff.hpp"

namespace web {

namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// O_NONBLOCK keeps a pipe put in a file's place from stalling the open; it changes nothing for regular files.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The last element of `path` with trailing slashes ignored; "/" when there is none.
std::string_view lastElement(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `relative` (cleaned, without a leading "/"; "" for the root itself) as a path below `rootDir`. The root is
// looked up afresh each time, so a "static/" made or replaced while running is picked up.
std::string pathBelowRoot(const std::string& rootDir, std::string_view relative) {
  if (relative.empty()) return rootDir;
  std::string path;
  path.reserve(rootDir.size() + 1 + relative.size());
  path.append(rootDir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(relative);
  return path;
}

// Only regular files and directories are ever opened: a pipe, device or socket is refused on its kind alone,
// since opening one can block, rewind a tape or talk to a program.
bool isServable(const struct stat& st) noexcept { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

struct OpenFile {
  FileHandle handle;
  struct stat st;
};

// Opens the file or directory `name` (relative to the directory `dirFd`, or a whole path with AT_FDCWD): it is
// looked at first and opened only when servable, then looked at again through the descriptor, since the
// name may have been given to something else in between. Fails with the error number, or EPERM for a name
// that is no regular file or directory.
std::expected<OpenFile, int> openServable(int dirFd, const char* name) {
  OpenFile file;
  if (::fstatat(dirFd, name, &file.st, 0) != 0) return std::unexpected(errno);
  if (!isServable(file.st)) return std::unexpected(EPERM);
  file.handle = FileHandle(::openat(dirFd, name, kOpenFlags));
  if (!file.handle) return std::unexpected(errno);
  if (::fstat(file.handle.get(), &file.st) != 0) return std::unexpected(errno);
  if (!isServable(file.st)) return std::unexpected(EPERM);
  return file;
}

// The first bytes of the file, for sniffing its type.
std::expected<std::string, int> readHead(int fd) {
  std::string head(sniffLength, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// A boundary for a multipart body: random, so no file can be made to contain it on purpose.
std::string multipartBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string boundary;
  for (int word = 0; word < 4; ++word) {
    unsigned bits = device();
    for (int i = 0; i < 8; ++i, bits >>= 4) boundary += kHex[bits & 0xF];
  }
  return boundary;
}

std::optional<std::time_t> modificationTime(const struct stat& st) {
  if (st.st_mtim.tv_sec <= 0) return std::nullopt;  // an unset time says nothing about the file
  return st.st_mtim.tv_sec;
}

// Answers a 304 or 412 when the preconditions say so; empty when the request goes ahead.
std::optional<Response> preconditionAnswer(const PreconditionResult& result, const Headers& sent) {
  using Outcome = PreconditionResult::Outcome;
  if (result.outcome == Outcome::Proceed) return std::nullopt;
  Response r;
  r.status = result.outcome == Outcome::NotModified ? 304 : 412;
  r.headers = sent;
  return r;
}

Response servePlainFile(FileHandle file, const struct stat& st, std::string_view name, const Request& request,
                        const MimeTypes& types) {
  std::optional<std::time_t> modified = modificationTime(st);
  Response r;
  if (modified) r.headers.set("Last-Modified", formatHttpDate(*modified));

  PreconditionResult pre = evaluatePreconditions(request.method, request.headers, modified);
  if (auto answer = preconditionAnswer(pre, r.headers)) return std::move(*answer);

  std::string type(types.lookup(fileExtension(name)));
  if (type.empty()) {
    auto head = readHead(file.get());
    if (!head) return fileErrorResponse(head.error());
    type = sniffContentType(*head);
  }

  auto size = static_cast<std::uint64_t>(st.st_size);
  RangePlan plan;
  if (pre.honourRange) plan = planByteRanges(*request.headers.get("Range"), size);

  if (plan.kind == RangePlan::Kind::Unsatisfiable) {
    Response refused = Response::plainError(416);
    refused.headers.set("Content-Range", unsatisfiedContentRange(size));
    refused.headers.set("Accept-Ranges", "bytes");
    return refused;
  }

  r.headers.set("Accept-Ranges", "bytes");
  FileBody body;
  body.file = std::move(file);
  if (plan.kind == RangePlan::Kind::Whole) {
    r.headers.set("Content-Type", type);
    if (size == 0) return r;  // nothing to stream
    body.parts.push_back({"", 0, size});
  } else if (plan.ranges.size() == 1) {
    r.status = 206;
    r.headers.set("Content-Type", type);
    r.headers.set("Content-Range", contentRange(plan.ranges.front(), size));
    body.parts.push_back({"", plan.ranges.front().start, plan.ranges.front().length});
  } else {
    r.status = 206;
    std::string boundary = multipartBoundary();
    r.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (const ByteRange& range : plan.ranges) {
      std::string prefix = body.parts.empty() ? "--" : "\r\n--";
      prefix += boundary;
      prefix += "\r\nContent-Type: ";
      prefix += type;
      prefix += "\r\nContent-Range: ";
      prefix += contentRange(range, size);
      prefix += "\r\n\r\n";
      body.parts.push_back({std::move(prefix), range.start, range.length});
    }
    body.trailer = "\r\n--" + boundary + "--\r\n";
  }
  r.file = std::move(body);
  return r;
}

Response serveListing(FileHandle dir, const struct stat& st, const Request& request) {
  std::optional<std::time_t> modified = modificationTime(st);
  Response r;
  if (modified) r.headers.set("Last-Modified", formatHttpDate(*modified));
  PreconditionResult pre = evaluatePreconditions(request.method, request.headers, modified);
  if (auto answer = preconditionAnswer(pre, r.headers)) return std::move(*answer);

  auto entries = readDirectory(std::move(dir));
  if (!entries) return fileErrorResponse(entries.error().value());
  r.headers.set("Content-Type", kHtmlType);
  r.body = renderDirListing(std::move(*entries));
  return r;
}

Response serveDirectory(FileHandle dir, const struct stat& st, const Request& request,
                        const MimeTypes& types) {
  auto index = openServable(dir.get(), kIndexPage.data());
  if (index && S_ISREG(index->st.st_mode))
    return servePlainFile(std::move(index->handle), index->st, kIndexPage, request, types);
  return serveListing(std::move(dir), st, request);
}

}  // namespace

int fileErrorStatus(int errnoValue) noexcept {
  switch (errnoValue) {
    // The name is no file here: missing, below a file, too long, or caught in a loop of links.
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 404;
    // The file is there but not to be read: refused permission, or no regular file or directory.
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

Response fileErrorResponse(int errnoValue) { return Response::plainError(fileErrorStatus(errnoValue)); }

FileServer::FileServer(std::string prefix, std::string rootDir, MimeTypes types)
    : prefix_(std::move(prefix)),
      rootDir_(rootDir.empty() ? "." : std::move(rootDir)),
      types_(std::move(types)) {}

Response FileServer::serve(const Request& request) const {
  // The prefix must stand in the path as sent too: a prefix written with escapes is not the prefix.
  if (!request.path.starts_with(prefix_)) return Response::plainError(404);
  if (!request.rawPath.empty() && !request.rawPath.starts_with(prefix_)) return Response::plainError(404);

  std::string path = request.path.substr(prefix_.size());
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (path.find('\0') != std::string::npos) return Response::plainError(500);  // no file name can hold it

  if (path.ends_with("/index.html")) return redirectKeepingQuery("./", request.rawQuery);

  // Cleaning a rooted path resolves every ".." lexically, so nothing below can climb out of the root. The
  // path is decoded already, so its segments are compared as written.
  std::string relative = cleanPath(path, DotSegments::asWritten);
  relative.erase(0, 1);
  if (relative.ends_with('/')) relative.pop_back();
  auto file = openServable(AT_FDCWD, pathBelowRoot(rootDir_, relative).c_str());
  if (!file) return fileErrorResponse(file.error());

  std::string_view asked = lastElement(path);
  if (S_ISDIR(file->st.st_mode)) {
    if (!path.ends_with('/'))
      return redirectKeepingQuery(escapePathSegment(asked) + "/", request.rawQuery);
    return serveDirectory(std::move(file->handle), file->st, request, types_);
  }
  if (path.ends_with('/')) {
    if (asked == "/" || asked == ".") return Response::plainError(500);
    return redirectKeepingQuery("../" + escapePathSegment(asked), request.rawQuery);
  }
  return servePlainFile(std::move(file->handle), file->st, asked, request, types_);
}

Handler fileServer(std::string prefix, std::string rootDir) {
  auto server =
      std::make_shared<const FileServer>(std::move(prefix), std::move(rootDir), MimeTypes::withHostFile());
  return Handler::Immediate([server](Request& request) { return server->serve(request); });
}

}  // namespace web
