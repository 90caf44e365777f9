#include "web/http/compression.hpp"

#include <zlib.h>

#include <limits>
#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "web/http/compressed_bodies.hpp"
#include "web/http/finished_handler.hpp"

namespace web {

namespace {

// Pages that come out the same every time are compressed once while this many bytes of them are kept.
constexpr std::size_t kRememberedAnswerBytes = 4u << 20;

// A qvalue: "0" or "1" with up to three decimals ("0.5", "1.000"), as thousandths; empty when malformed.
std::optional<int> parseQValue(std::string_view text) noexcept {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int whole = text[0] - '0';
  int thousandths = 0;
  if (text.size() > 1) {
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int scale = 100;
    for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      thousandths += (text[i] - '0') * scale;
    }
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// One element of Accept-Encoding: a coding and its weight ("gzip;q=0.5"); empty when malformed.
struct Element {
  std::string_view coding;
  int weight = 1000;
};

std::optional<Element> parseElement(std::string_view text) noexcept {
  Element element;
  const std::size_t semicolon = text.find(';');
  element.coding = base::ascii::trimOws(text.substr(0, semicolon));
  if (element.coding.empty()) return std::nullopt;
  if (semicolon == std::string_view::npos) return element;
  // Only "q" is defined as a parameter here; anything else makes the element unreadable.
  std::string_view parameter = base::ascii::trimOws(text.substr(semicolon + 1));
  if (parameter.size() < 2 || base::ascii::lower(parameter[0]) != 'q' || parameter[1] != '=')
    return std::nullopt;
  auto weight = parseQValue(parameter.substr(2));
  if (!weight) return std::nullopt;
  element.weight = *weight;
  return element;
}

bool sameCoding(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (base::ascii::lower(a[i]) != base::ascii::lower(b[i])) return false;
  return true;
}

bool namesCoding(std::string_view listed, std::string_view coding) noexcept {
  if (sameCoding(listed, coding)) return true;
  return sameCoding(coding, "gzip") && sameCoding(listed, "x-gzip");
}

std::string_view essenceOf(std::string_view contentType) noexcept {
  return base::ascii::trimOws(contentType.substr(0, contentType.find(';')));
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && sameCoding(text.substr(text.size() - suffix.size()), suffix);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && sameCoding(text.substr(0, prefix.size()), prefix);
}

bool isNoStore(const Headers& headers) noexcept {
  auto value = headers.get("Cache-Control");
  return value && value->find("no-store") != std::string_view::npos;
}

CompressedBodies& rememberedAnswers() {
  static CompressedBodies answers(kRememberedAnswerBytes);
  return answers;
}

// Puts the gzip form in place of the body, with the fields that say so.
void markGzip(Response& response, std::string compressed) {
  response.body = std::move(compressed);
  response.headers.set("Content-Encoding", "gzip");
  if (auto tag = response.headers.get("ETag")) response.headers.set("ETag", gzipEntityTag(*tag));
}

}  // namespace

int acceptedWeight(std::string_view acceptEncoding, std::string_view coding) noexcept {
  std::optional<int> own;
  std::optional<int> star;
  while (true) {
    const std::size_t comma = acceptEncoding.find(',');
    if (auto element = parseElement(acceptEncoding.substr(0, comma))) {
      if (namesCoding(element->coding, coding)) {
        // A coding named twice is taken at its higher weight.
        if (!own || element->weight > *own) own = element->weight;
      } else if (element->coding == "*") {
        if (!star || element->weight > *star) star = element->weight;
      }
    }
    if (comma == std::string_view::npos) break;
    acceptEncoding.remove_prefix(comma + 1);
  }
  if (own) return *own;
  return star.value_or(0);
}

bool acceptsGzip(const Request& request) noexcept {
  auto field = request.headers.get("Accept-Encoding");
  return field && acceptedWeight(*field, "gzip") > 0;
}

bool isCompressibleType(std::string_view contentType) noexcept {
  const std::string_view essence = essenceOf(contentType);
  if (startsWithNoCase(essence, "text/")) return true;
  for (std::string_view type : {"application/json", "application/javascript", "application/xml",
                                "application/manifest+json", "image/svg+xml"})
    if (sameCoding(essence, type)) return true;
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
  auto vary = headers.get("Vary");
  if (!vary) {
    headers.set("Vary", "Accept-Encoding");
    return;
  }
  std::string_view list = *vary;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view name = base::ascii::trimOws(list.substr(0, comma));
    if (name == "*" || sameCoding(name, "Accept-Encoding")) return;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::string joined(*vary);
  joined.append(", Accept-Encoding");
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
  if (response.file || response.status == 206 || response.body.size() < kMinCompressBytes) return;
  auto type = response.headers.get("Content-Type");
  if (!type || !isCompressibleType(*type) || response.headers.has("Content-Encoding")) return;
  addVaryAcceptEncoding(response.headers);
  if (!acceptsGzip(request)) return;

  // The same answer as before (a page that doesn't change between visits) is compressed once. What answers
  // a POST, or may not be stored, holds what a visitor sent: it is not kept.
  const bool remember =
      (request.method == "GET" || request.method == "HEAD") && !isNoStore(response.headers);
  if (remember) {
    if (auto known = rememberedAnswers().find(response.body)) {
      markGzip(response, std::string(*known));
      return;
    }
  }
  auto compressed = gzipCompress(response.body);
  if (!compressed) return;  // the identity form is still a right answer
  if (remember) rememberedAnswers().insert(response.body, *compressed);
  markGzip(response, std::move(*compressed));
}

Handler withCompression(Handler inner) { return finishedBy(std::move(inner), compressResponse); }

}  // namespace web
