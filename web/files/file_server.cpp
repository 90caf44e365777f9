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
#include "web/http/http_date.hpp"
#include "web/http/sniff.hpp"

namespace web {

namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// O_NONBLOCK keeps a named pipe from stalling the open; it changes nothing for regular files.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

Response notFound() { return Response::text(404, "404 page not found"); }
Response internalError() { return Response::text(500, "500 Internal Server Error"); }

// `rooted` ("/a/./b//../c/") with empty, "." and ".." elements resolved: "/a/c". A ".." at the top stays
// at the top, so the result never climbs above "/".
std::string cleanPath(std::string_view rooted) {
  std::string out = "/";
  while (!rooted.empty()) {
    std::size_t slash = rooted.find('/');
    std::string_view element = rooted.substr(0, slash);
    rooted = slash == std::string_view::npos ? std::string_view() : rooted.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      std::size_t parent = out.rfind('/');
      out.erase(parent == 0 ? 1 : parent);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += element;
  }
  return out;
}

// The last element of `path` with trailing slashes ignored; "/" when there is none.
std::string_view lastElement(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Response localRedirect(std::string location, const Request& request) {
  if (!request.rawQuery.empty()) {
    location += '?';
    location += request.rawQuery;
  }
  return Response::redirect(location);
}

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// Opens `relative` (cleaned, without a leading "/"; "" for the root itself) below `rootDir`.
std::expected<FileHandle, std::error_code> openBelowRoot(const std::string& rootDir,
                                                         const std::string& relative) {
  if (relative.empty()) {
    FileHandle root(::open(rootDir.c_str(), kOpenFlags));
    if (!root) return std::unexpected(lastError());
    return root;
  }
  // One open by the whole path: `relative` is cleaned and holds no ".." segment, so it can't leave the root,
  // and the root is looked up afresh each time, so a "static/" made or replaced while running is picked up.
  std::string path;
  path.reserve(rootDir.size() + 1 + relative.size());
  path.append(rootDir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(relative);
  FileHandle file(::open(path.c_str(), kOpenFlags));
  if (!file) return std::unexpected(lastError());
  return file;
}

// The first bytes of the file, for sniffing its type.
std::expected<std::string, std::error_code> readHead(int fd) {
  std::string head(sniffLength, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lastError());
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
    if (!head) return fileErrorResponse(head.error().value());
    type = sniffContentType(*head);
  }

  auto size = static_cast<std::uint64_t>(st.st_size);
  RangePlan plan;
  if (pre.honourRange) plan = planByteRanges(*request.headers.get("Range"), size);

  if (plan.kind == RangePlan::Kind::Unsatisfiable) {
    Response refused = Response::text(416, "416 Range Not Satisfiable");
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
  FileHandle index(::openat(dir.get(), kIndexPage.data(), kOpenFlags));
  if (index) {
    struct stat indexStat;
    if (::fstat(index.get(), &indexStat) == 0 && S_ISREG(indexStat.st_mode))
      return servePlainFile(std::move(index), indexStat, kIndexPage, request, types);
  }
  return serveListing(std::move(dir), st, request);
}

}  // namespace

int fileErrorStatus(int errnoValue) noexcept {
  switch (errnoValue) {
    case ENOENT:
    case ENOTDIR:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

Response fileErrorResponse(int errnoValue) {
  switch (fileErrorStatus(errnoValue)) {
    case 404:
      return notFound();
    case 403:
      return Response::text(403, "403 Forbidden");
    default:
      return internalError();
  }
}

FileServer::FileServer(std::string prefix, std::string rootDir, MimeTypes types)
    : prefix_(std::move(prefix)),
      rootDir_(rootDir.empty() ? "." : std::move(rootDir)),
      types_(std::move(types)) {}

Response FileServer::serve(const Request& request) const {
  // The prefix must stand in the path as sent too: a prefix written with escapes is not the prefix.
  if (!request.path.starts_with(prefix_)) return notFound();
  if (!request.rawPath.empty() && !request.rawPath.starts_with(prefix_)) return notFound();

  std::string path = request.path.substr(prefix_.size());
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (path.find('\0') != std::string::npos) return internalError();  // no file name can hold it

  if (path.ends_with("/index.html")) return localRedirect("./", request);

  // Cleaning a rooted path resolves every ".." lexically, so nothing below can climb out of the root.
  std::string relative = cleanPath(path).substr(1);
  auto file = openBelowRoot(rootDir_, relative);
  if (!file) return fileErrorResponse(file.error().value());

  struct stat st;
  if (::fstat(file->get(), &st) != 0) return fileErrorResponse(errno);

  std::string_view asked = lastElement(path);
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) return localRedirect(escapePathSegment(asked) + "/", request);
    return serveDirectory(std::move(*file), st, request, types_);
  }
  if (!S_ISREG(st.st_mode)) return internalError();  // pipes and devices are no files to send
  if (path.ends_with('/')) {
    if (asked == "/" || asked == ".") return internalError();
    return localRedirect("../" + escapePathSegment(asked), request);
  }
  return servePlainFile(std::move(*file), st, asked, request, types_);
}

Handler fileServer(std::string prefix, std::string rootDir) {
  auto server =
      std::make_shared<const FileServer>(std::move(prefix), std::move(rootDir), MimeTypes::withHostFile());
  return Handler::Immediate([server](Request& request) { return server->serve(request); });
}

}  // namespace web
