// Judges the first bytes of a TLS connection. Nothing may crash; the verdict depends only on the first
// kFirstBytesLength bytes, and a verdict reached on a prefix stays once more bytes come.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/server/tls_record.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const web::FirstBytes verdict = web::classifyFirstBytes(input);
  if (input.size() > web::kFirstBytesLength)
    check(web::classifyFirstBytes(input.substr(0, web::kFirstBytesLength)) == verdict);
  if (input.size() >= web::kFirstBytesLength) check(verdict != web::FirstBytes::NeedMore);
  for (std::size_t n = 0; n < input.size() && n < web::kFirstBytesLength; ++n) {
    web::FirstBytes early = web::classifyFirstBytes(input.substr(0, n));
    check(early == web::FirstBytes::NeedMore || early == verdict);
  }
  return 0;
}
