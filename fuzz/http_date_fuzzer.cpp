// Parses arbitrary text as an HTTP date, and formats an arbitrary instant of the years 0 to 9999. Nothing may
// crash; a parsed date, formatted, reads back as the same instant; a formatted instant has the fixed form
// and reads back as itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/http_date.hpp"

namespace {

using fuzz::check;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants a four-digit year can name.
constexpr std::int64_t kFirstInstant = -62167219200;
constexpr std::int64_t kLastInstant = 253402300799;

void checkFormatted(std::time_t t) {
  const std::string text = web::formatHttpDate(t);
  check(text.size() == 29 && text.ends_with(" GMT") && text[3] == ',');
  const auto back = web::parseHttpDate(text);
  check(back && *back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  if (const auto parsed = web::parseHttpDate(input)) {
    check(*parsed >= kFirstInstant && *parsed <= kLastInstant + 1);  // a leap second may pass the last one
    if (*parsed <= kLastInstant) checkFormatted(*parsed);
  }
  if (size >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, bytes, sizeof raw);
    const auto span = static_cast<std::uint64_t>(kLastInstant - kFirstInstant + 1);
    checkFormatted(static_cast<std::time_t>(kFirstInstant + static_cast<std::int64_t>(raw % span)));
  }
  return 0;
}
