#include "web/handlers/compression.hpp"

#include <zlib.h>

#include <limits>
#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "web/handlers/compressed_bodies.hpp"
#include "web/handlers/finished_handler.hpp"
#include "web/handlers/recent_compressed_bodies.hpp"
#include "web/http/accept_encoding.hpp"
#include "web/http/list_elements.hpp"

namespace web {

namespace {

// Pages that come out the same every time are compressed once while this many bytes of them are kept.
constexpr std::size_t kRememberedAnswerBytes = 4u << 20;
// Each thread also keeps its last few, found without hashing or locking: as many as a site has pages sent
// over and over, each at most this large (a longer body is rare enough to hash).
constexpr std::size_t kThreadRememberedAnswers = 4;
constexpr std::size_t kMaxThreadRememberedAnswerBytes = 64 * 1024;

std::string_view essenceOf(std::string_view contentType) noexcept {
  return base::ascii::trimOws(contentType.substr(0, contentType.find(';')));
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isNoStore(const Response& response) noexcept {
  auto value = response.field("Cache-Control");
  return value && value->find("no-store") != std::string_view::npos;
}

CompressedBodies& rememberedAnswers() {
  static CompressedBodies answers(kRememberedAnswerBytes);
  return answers;
}

RecentCompressedBodies& threadRememberedAnswers() {
  thread_local RecentCompressedBodies answers(kThreadRememberedAnswers, kMaxThreadRememberedAnswerBytes);
  return answers;
}

// Puts the gzip form in place of the body, with the fields that say so.
void markGzip(Response& response, std::shared_ptr<const std::string> compressed) {
  response.sharedBody = std::move(compressed);
  response.body.clear();
  response.headers.set("Content-Encoding", "gzip");
  if (auto tag = response.field("ETag")) response.headers.set("ETag", gzipEntityTag(*tag));
}

}  // namespace

bool isCompressibleType(std::string_view contentType) noexcept {
  const std::string_view essence = essenceOf(contentType);
  if (startsWithNoCase(essence, "text/")) return true;
  for (std::string_view type : {"application/json", "application/javascript", "application/xml",
                                "application/manifest+json", "image/svg+xml"})
    if (equalsIgnoreCase(essence, type)) return true;
  return startsWithNoCase(essence, "application/") &&
         (endsWithNoCase(essence, "+json") || endsWithNoCase(essence, "+xml"));
}

std::expected<std::string, std::string> gzipCompress(std::string_view data, int level) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper; memory level 8 is zlib's default.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected("gzip: " + std::string(stream.msg ? stream.msg : "cannot start"));
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, deflateEnd);
  if (data.size() > std::numeric_limits<uInt>::max()) return std::unexpected("gzip: body too large");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // The bound is enough for one call to finish.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
    return std::unexpected("gzip: " + std::string(stream.msg ? stream.msg : "cannot finish"));
  out.resize(stream.total_out);
  return out;
}

void addVaryAcceptEncoding(Headers& headers) {
  ListElements names(headers, "Vary");
  while (auto name = names.next())
    if (*name == "*" || equalsIgnoreCase(*name, "Accept-Encoding")) return;
  // The lines there are become one, with the name added.
  std::string joined;
  for (std::string_view line : headers.all("Vary")) {
    line = base::ascii::trimOws(line);
    if (line.empty()) continue;
    joined.append(line);
    joined.append(", ");
  }
  joined.append("Accept-Encoding");
  headers.set("Vary", joined);
}

std::string gzipEntityTag(std::string_view tag) {
  std::string out(tag);
  if (out.size() >= 2 && out.back() == '"') {
    out.insert(out.size() - 1, "-gzip");
  }
  return out;
}

void compressResponse(const Request& request, Response& response) {
  const std::string_view body = response.bodyBytes();
  if (response.file || response.status == 206 || body.size() < kMinCompressBytes) return;
  auto type = response.field("Content-Type");
  if (!type || !isCompressibleType(*type) || response.field("Content-Encoding")) return;
  addVaryAcceptEncoding(response.headers);
  if (!acceptsGzip(request)) return;

  // The same answer as before (a page that doesn't change between visits) is compressed once. What answers
  // a POST, or may not be stored, holds what a visitor sent: it is not kept.
  const bool remember = (request.method == "GET" || request.method == "HEAD") && !isNoStore(response);
  if (remember) {
    if (auto known = threadRememberedAnswers().find(body)) {
      markGzip(response, std::move(known));
      return;
    }
    if (auto known = rememberedAnswers().find(body)) {
      threadRememberedAnswers().keep(body, known);
      markGzip(response, std::move(known));
      return;
    }
  }
  auto compressed = gzipCompress(body);
  if (!compressed) return;  // the identity form is still a right answer
  auto form = std::make_shared<const std::string>(std::move(*compressed));
  if (remember) {
    rememberedAnswers().insert(body, form);
    threadRememberedAnswers().keep(body, form);
  }
  markGzip(response, std::move(form));
}

Handler withCompression(Handler inner) { return finishedBy(std::move(inner), compressResponse); }

}  // namespace web
