// Sniffs the content type of arbitrary bytes. Nothing may crash (the sniffer is noexcept: a throw ends the
// process); the answer is a well-formed media type, already in lower case, and depends only on the first
// kSniffLength bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/media_type.hpp"
#include "web/http/sniff.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view type = web::sniffContentType(input);
  const auto media = web::parseMediaType(type);
  check(media && type.starts_with(media->essence));
  if (input.size() > web::kSniffLength)
    check(web::sniffContentType(input.substr(0, web::kSniffLength)) == type);
  return 0;
}
