#pragma once
// gzip for text answers: which content types are worth compressing, the deflate step itself, and a handler
// wrapper that applies it to answers built in memory when the client accepts it. Knows nothing of any site.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "web/http/accept_encoding.hpp"
#include "web/http/handler.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace web {

// Bodies shorter than this gain less from gzip than its header and trailer cost.
inline constexpr std::size_t kMinCompressBytes = 256;
// zlib's level for answers compressed while the client waits: fast, and most of the gain of level 9 on text.
inline constexpr int kGzipLevel = 5;

// Whether a body of `contentType` is text worth compressing: text/*, JSON, XML, SVG and JavaScript.
bool isCompressibleType(std::string_view contentType) noexcept;

// `data` in the gzip format (RFC 1952), compressed at `level` (1-9). Fails only when zlib does (out of
// memory).
std::expected<std::string, std::string> gzipCompress(std::string_view data, int level = kGzipLevel);

// Adds "Accept-Encoding" to the Vary field of `headers` unless it is named there already.
void addVaryAcceptEncoding(Headers& headers);

// The strong entity tag `tag` (with its quotes) of the gzip form of the same representation: "\"x\"" gives
// "\"x-gzip\"".
std::string gzipEntityTag(std::string_view tag);

// Compresses `response`'s in-memory body with gzip when its content type is compressible, it is long enough,
// it carries no Content-Encoding yet and `request` accepts gzip; sets "Content-Encoding: gzip" then, and
// "Vary: Accept-Encoding" whenever the answer could have been compressed. Answers streamed from a file and
// partial ones are left alone. Compressed bodies are remembered (bounded) so an answer that is the same every
// time is compressed once, except the answer to a request other than GET or HEAD or one marked
// "Cache-Control: no-store", which holds what a visitor sent and is not kept in memory. Thread-safe.
void compressResponse(const Request& request, Response& response);

// `inner` with compressResponse applied to each of its answers (outermost, to see the fields others added).
Handler withCompression(Handler inner);

}  // namespace web
