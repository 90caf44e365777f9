// Reads arbitrary text as an If-Match / If-None-Match list, and as the request headers of a conditional
// request. Nothing may crash; a strong match is also a weak one, a list that starts with the tag matches it,
// and the outcome of the preconditions is one of the three.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/files/conditional.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using fuzz::check;
  using web::TagComparison;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string tag = "\"6553f100.0-64\"";
  const bool strong = web::entityTagListMatches(input, tag, TagComparison::strong);
  const bool weak = web::entityTagListMatches(input, tag, TagComparison::weak);
  check(!strong || weak);
  check(web::entityTagListMatches(tag + ", " + std::string(input), tag, TagComparison::strong));
  check(web::entityTagListMatches("W/" + tag + "," + std::string(input), tag, TagComparison::weak));

  // The same text in every precondition field at once.
  web::Headers headers;
  for (const char* name :
       {"If-Match", "If-None-Match", "If-Range", "If-Modified-Since", "If-Unmodified-Since"})
    headers.add(name, input);
  headers.add("Range", "bytes=0-1");
  for (const char* method : {"GET", "POST"}) {
    const auto result = web::evaluatePreconditions(method, headers, web::Validators{tag, 1700000000});
    using Outcome = web::PreconditionResult::Outcome;
    check(result.outcome == Outcome::Proceed || result.outcome == Outcome::NotModified ||
          result.outcome == Outcome::PreconditionFailed);
    check(!result.honourRange || result.outcome == Outcome::Proceed);
  }
  return 0;
}
