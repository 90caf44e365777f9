// Reads arbitrary text as an Accept-Encoding value. Nothing may crash; a weight lies between 0 and 1000,
// codings are compared without regard to case, and a list that starts by giving gzip the full weight gives it
// the full weight whatever follows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/accept_encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using fuzz::check;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const int weight = web::acceptedWeight(input, "gzip");
  check(weight >= 0 && weight <= 1000);
  check(web::acceptedWeight(input, "GZip") == weight);
  check(web::acceptedWeight("gzip;q=1," + std::string(input), "gzip") == 1000);
  const int other = web::acceptedWeight(input, "br");
  check(other >= 0 && other <= 1000);
  return 0;
}
