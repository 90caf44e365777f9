/*
 * Inflates a gzip stream held in memory with zlib, one buffer at a time, until the status is no
 * longer Z_OK.
 */
#include "support/gunzip.hpp"

#include <zlib.h>

namespace testsupport {

std::optional<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib take a gzip wrapper only.
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Input cut short doesn't reach Z_STREAM_END, and bytes after the stream leave avail_in above
  // zero.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace testsupport
