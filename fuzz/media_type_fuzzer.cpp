// Parses arbitrary text as a Content-Type value. Nothing may crash; a parsed type has a lower-case
// "type/subtype" of token bytes and lower-case parameter names; written back with every value quoted, it
// parses to the same type and parameters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/media_type.hpp"

namespace {

using fuzz::check;

bool isLowerToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const auto media = web::parseMediaType(input);
  if (!media) {
    check(media.error().starts_with("mime: "));
    return 0;
  }
  const std::size_t slash = media->essence.find('/');
  check(slash != std::string::npos);
  check(isLowerToken(std::string_view(media->essence).substr(0, slash)));
  check(isLowerToken(std::string_view(media->essence).substr(slash + 1)));

  std::string written = media->essence;
  for (const auto& [name, value] : media->parameters) {
    check(isLowerToken(name));
    written += "; " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') written.push_back('\\');
      written.push_back(c);
    }
    written.push_back('"');
  }
  const auto again = web::parseMediaType(written);
  check(again && again->essence == media->essence && again->parameters == media->parameters);
  return 0;
}
