#include "web/files/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <random>
#include <utility>

#include "web/files/byte_ranges.hpp"
#include "web/files/conditional.hpp"
#include "web/files/dir_listing.hpp"
#include "web/files/file_compression.hpp"
#include "web/files/file_fields.hpp"
#include "web/files/file_validators.hpp"
#include "web/files/limits.hpp"
#include "web/files/open_file_cache.hpp"
#include "web/handlers/compressed_bodies.hpp"
#include "web/handlers/compression.hpp"
#include "web/http/accept_encoding.hpp"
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

// Whether the raw path holds an escaped slash ("%2F"): decoded, it would stand inside one segment, and no
// file name holds a slash.
bool holdsEscapedSlash(std::string_view rawPath) noexcept {
  for (std::size_t at = rawPath.find('%'); at != std::string_view::npos; at = rawPath.find('%', at + 1))
    if (at + 2 < rawPath.size() && rawPath[at + 1] == '2' && (rawPath[at + 2] | 0x20) == 'f') return true;
  return false;
}

// Only regular files and directories are ever opened: a pipe, device or socket is refused on its kind alone,
// since opening one can block, rewind a tape or talk to a program.
bool isServable(const struct stat& st) noexcept { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Opens the file or directory `name` (relative to the directory `dirFd`, or a whole path with AT_FDCWD): it
// is looked at first and opened only when servable, then looked at again through the descriptor, since the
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

std::expected<OpenFile, int> openWholePath(const char* path) { return openServable(AT_FDCWD, path); }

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

// Turns `r` into a 304 or 412 when the preconditions say so; false when the request goes ahead.
bool answersPrecondition(const PreconditionResult& result, Response& r) {
  using Outcome = PreconditionResult::Outcome;
  if (result.outcome == Outcome::Proceed) return false;
  r.status = result.outcome == Outcome::NotModified ? 304 : 412;
  return true;
}

// Where the gzip form of a file not kept yet is made.
enum class Compressing {
  offTheLoop,  // on the pool, the request waiting without holding its loop
  here,        // on the calling thread, which waits
};

// What answering one request needs besides the file.
struct Serving {
  const Request& request;
  const MimeTypes& types;
  const std::shared_ptr<CompressedBodies>& compressed;
  base::WorkPool& pool;
  Compressing compressing;
};

bool notOlder(const struct stat& a, const struct stat& b) noexcept {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// The form a file goes out in.
struct Representation {
  enum class Kind {
    identity,     // the file's own bytes, ranges honoured
    gzipSibling,  // the file's precompressed sibling ("style.css.gz"), streamed from disk
    gzipMemory,   // the file compressed here (off the loop), and kept compressed for the next request
  };
  Kind kind = Kind::identity;
  std::optional<OpenFile> sibling;
  std::string siblingTag;  // the sibling's entity tag, as a gzip form's
};

// gzip when the type is text, the request accepts it and asks for no range (ranges are of the identity form);
// a precompressed sibling not older than the file first, else the file compressed in memory when it is not
// too large for that.
Representation chooseRepresentation(const std::string& path, const OpenFile& file, bool compressible,
                                    const Request& request) {
  Representation chosen;
  const struct stat& st = file.st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!compressible || size < kMinCompressBytes || request.headers.has("Range") || !acceptsGzip(request))
    return chosen;
  std::string siblingPath = path + ".gz";
  if (auto sibling = openForTurn(siblingPath, openWholePath);
      sibling && S_ISREG(sibling->st.st_mode) && notOlder(sibling->st, st)) {
    chosen.kind = Representation::Kind::gzipSibling;
    chosen.siblingTag = gzipEntityTag(entityTag(sibling->st));
    chosen.sibling = std::move(*sibling);
    return chosen;
  }
  if (size > kMaxCompressedFileBytes) return chosen;
  chosen.kind = Representation::Kind::gzipMemory;
  return chosen;
}

// `r` (the gzip form's fields) with the form `pending` makes, once it is made.
Task<Response> answerWhenCompressed(Response r, std::shared_ptr<PendingForm> pending) {
  Task<FormResult> waiting = awaitForm(std::move(pending));
  FormResult form = co_await waiting;
  if (!form) co_return fileErrorResponse(form.error());
  r.sharedBody = std::move(*form);
  co_return r;
}

// The answer with the gzip form made here: the precondition answer, the form kept or made now, or the task
// that answers when the pool has made it. Nothing when the identity form goes instead: the request is a HEAD
// (whose answer never waits for a form) or the pool is busy. `file` is left for that when nothing is given.
std::optional<Handler::Outcome> gzipMemoryAnswer(OpenFile& file, const std::string& path,
                                                 const std::shared_ptr<const VersionFields>& version,
                                                 const Serving& serving) {
  const Request& request = serving.request;
  Response r;
  r.sharedFields = &version->gzipValidation;
  r.sharedFieldsOwner = version;
  PreconditionResult pre = evaluatePreconditions(
      request.method, request.headers, Validators{version->gzipTag, version->validators.lastModified});
  if (answersPrecondition(pre, r)) return r;
  std::string key = compressedFormKey(path, file.st);
  if (auto known = serving.compressed->find(key)) {
    r.sharedFields = &version->gzipContent;
    r.sharedBody = std::move(known);
    return r;
  }
  if (request.method == "HEAD") return std::nullopt;
  r.sharedFields = &version->gzipContent;
  if (serving.compressing == Compressing::here) {
    FormResult form = compressFile(file, key, *serving.compressed);
    if (!form) return fileErrorResponse(form.error());
    r.sharedBody = std::move(*form);
    return r;
  }
  auto shared = std::make_shared<OpenFile>(std::move(file));
  if (auto pending = startCompression(serving.pool, shared, std::move(key), serving.compressed))
    return answerWhenCompressed(std::move(r), std::move(pending));
  file = std::move(*shared);
  return std::nullopt;
}

// A fresh answer with the validator fields every answer about the file's content carries, a 304 too, as its
// own, and the fixed fields of `fixed`. They are added without a search, as it has none yet.
Response answerWithValidators(std::string_view lastModified, std::string_view tag,
                              const SharedFields* fixed) {
  Response r;
  if (!lastModified.empty()) r.headers.add("Last-Modified", lastModified);
  if (!tag.empty()) r.headers.add("ETag", tag);
  r.sharedFields = fixed;
  return r;
}

// The identity form's body: the whole file, one range, or several as a multipart body.
Response identityBody(Response r, OpenFile file, std::string_view type, const PreconditionResult& pre,
                      const Request& request) {
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  RangePlan plan;
  if (pre.honourRange) plan = planByteRanges(*request.headers.get("Range"), size);

  if (plan.kind == RangePlan::Kind::Unsatisfiable) {
    Response refused = Response::plainError(416);  // about no representation: no validators
    refused.headers.set("Content-Range", unsatisfiedContentRange(size));
    refused.headers.set("Accept-Ranges", "bytes");
    return refused;
  }

  // The file's type is in `r`'s shared fields already; a multipart body's own type overrides it.
  FileBody body;
  if (plan.kind == RangePlan::Kind::Whole) {
    if (size == 0) return r;  // nothing to stream
    if (size <= kInMemoryFileBytes && request.method != "HEAD") {
      auto content = readSmallFile(file);
      if (!content) return fileErrorResponse(content.error());
      r.sharedBody = std::move(*content);
      return r;
    }
    body.parts.push_back({"", 0, size});
  } else if (plan.ranges.size() == 1) {
    r.status = 206;
    r.headers.add("Content-Range", contentRange(plan.ranges.front(), size));
    body.parts.push_back({"", plan.ranges.front().start, plan.ranges.front().length});
  } else {
    r.status = 206;
    std::string boundary = multipartBoundary();
    r.headers.add("Content-Type", "multipart/byteranges; boundary=" + boundary);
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
  body.file = std::move(file.handle);
  r.file = std::move(body);
  return r;
}

Handler::Outcome servePlainFile(OpenFile file, const std::string& path, std::string_view name,
                                const Serving& serving) {
  const Request& request = serving.request;
  // Viewed, never copied: the table's types live as long as the server, the sniffer's are static.
  std::string_view type;
  bool compressible = false;
  if (const ContentType* known = serving.types.find(fileExtension(name))) {
    type = known->type;
    compressible = known->compressible;
  } else {
    auto head = readUpTo(file.handle.get(), kSniffLength);
    if (!head) return fileErrorResponse(head.error());
    type = sniffContentType(*head);
    compressible = isCompressibleType(type);
  }
  const std::shared_ptr<const VersionFields> version = versionFields(file.st, type, compressible);
  const FileValidators& validators = version->validators;
  Representation chosen = chooseRepresentation(path, file, compressible, request);
  using Kind = Representation::Kind;
  if (chosen.kind == Kind::gzipMemory) {
    if (auto answered = gzipMemoryAnswer(file, path, version, serving)) return std::move(*answered);
    chosen.kind = Kind::identity;
  }

  // From here the file goes as it is or as its sibling. The validators of the file's own form are in the
  // version's sets; a sibling's tag is an own field of the answer.
  const bool sibling = chosen.kind == Kind::gzipSibling;
  Response r;
  std::string_view tag;
  const SharedFields* content = nullptr;
  if (sibling) {
    tag = chosen.siblingTag;
    r = answerWithValidators(validators.lastModifiedText, tag, fixedFileFields(FileAnswer::validation, true));
    content = fixedFileFields(FileAnswer::gzip, true);
  } else {
    tag = validators.entityTag;
    r.sharedFields = &version->validation;
    r.sharedFieldsOwner = version;
    content = &version->content;
  }
  PreconditionResult pre =
      evaluatePreconditions(request.method, request.headers, Validators{tag, validators.lastModified});
  if (answersPrecondition(pre, r)) return r;
  r.sharedFields = content;

  if (sibling) {
    r.headers.add("Content-Type", type);
    const auto size = static_cast<std::uint64_t>(chosen.sibling->st.st_size);
    if (size == 0) return r;
    FileBody body;
    body.file = std::move(chosen.sibling->handle);
    body.parts.push_back({"", 0, size});
    r.file = std::move(body);
    return r;
  }
  return identityBody(std::move(r), std::move(file), type, pre, request);
}

Response serveListing(FileHandle dir, const struct stat& st, const Request& request) {
  std::optional<std::time_t> modified = modificationTime(st);
  Response r = answerWithValidators(modified ? formatHttpDate(*modified) : std::string(), {},
                                    fixedFileFields(FileAnswer::validation, false));
  PreconditionResult pre = evaluatePreconditions(request.method, request.headers, Validators{{}, modified});
  if (answersPrecondition(pre, r)) return r;

  auto entries = readDirectory(std::move(dir));
  if (!entries) return fileErrorResponse(entries.error().value());
  r.headers.set("Content-Type", kHtmlType);
  r.body = renderDirListing(std::move(*entries));
  compressResponse(request, r);
  return r;
}

Handler::Outcome serveDirectory(OpenFile dir, const std::string& path, const Serving& serving) {
  std::string indexPath = pathBelowRoot(path, kIndexPage);
  auto index = openServable(dir.handle.get(), kIndexPage.data());
  if (index && S_ISREG(index->st.st_mode))
    return servePlainFile(std::move(*index), indexPath, kIndexPage, serving);
  return serveListing(std::move(dir.handle), dir.st, serving.request);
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

FileServer::FileServer(std::string prefix, std::string rootDir, MimeTypes types, FileServerOptions options)
    : prefix_(std::move(prefix)),
      rootDir_(rootDir.empty() ? "." : std::move(rootDir)),
      types_(std::move(types)),
      compressed_(std::make_shared<CompressedBodies>(options.compressedFormCacheBytes)),
      compressors_(std::make_unique<base::WorkPool>(kCompressionThreads, kMaxQueuedCompressions, "gzip")) {}

Response FileServer::serve(const Request& request) const {
  Handler::Outcome outcome = answerHere(request, true);
  return std::get<Response>(std::move(outcome));
}

Handler::Outcome FileServer::answer(const Request& request) const { return answerHere(request, false); }

Handler::Outcome FileServer::answerHere(const Request& request, bool compressHere) const {
  // The prefix must stand in the path as sent too: a prefix written with escapes is not the prefix.
  if (!request.path.starts_with(prefix_)) return Response::plainError(404);
  if (!request.rawPath.empty() && !request.rawPath.starts_with(prefix_)) return Response::plainError(404);

  std::string path = request.path.substr(prefix_.size());
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // No file name holds a NUL byte or a slash: a path that names one through an escape names no file.
  if (path.find('\0') != std::string::npos || holdsEscapedSlash(request.rawPath))
    return Response::plainError(404);

  if (path.ends_with("/index.html")) return redirectKeepingQuery("./", request.rawQuery);

  // Cleaning a rooted path resolves every ".." lexically, so nothing below can climb out of the root. The
  // path is decoded already, so its segments are compared as written.
  // A path with nothing to resolve is its own cleaned form, and is taken as it is.
  std::string cleaned;
  std::string_view relative = path;
  if (!isPlainCleanPath(path)) {
    cleaned = cleanPath(path, DotSegments::asWritten);
    relative = cleaned;
  }
  relative.remove_prefix(1);
  if (relative.ends_with('/')) relative.remove_suffix(1);
  const std::string fullPath = pathBelowRoot(rootDir_, relative);
  auto file = openForTurn(fullPath, openWholePath);
  if (!file) return fileErrorResponse(file.error());

  std::string_view asked = lastElement(path);
  Serving serving{request, types_, compressed_, *compressors_,
                  compressHere ? Compressing::here : Compressing::offTheLoop};
  if (S_ISDIR(file->st.st_mode)) {
    if (!path.ends_with('/')) return redirectKeepingQuery(escapePathSegment(asked) + "/", request.rawQuery);
    return serveDirectory(std::move(*file), fullPath, serving);
  }
  if (path.ends_with('/')) {
    if (asked == "/" || asked == ".") return Response::plainError(500);
    return redirectKeepingQuery("../" + escapePathSegment(asked), request.rawQuery);
  }
  return servePlainFile(std::move(*file), fullPath, asked, serving);
}

Handler fileServer(std::string prefix, std::string rootDir, FileServerOptions options) {
  auto server = std::make_shared<const FileServer>(std::move(prefix), std::move(rootDir),
                                                   MimeTypes::withHostFile(), options);
  return Handler::AtOnceOrLater([server](Request& request) { return server->answer(request); });
}

}  // namespace web
