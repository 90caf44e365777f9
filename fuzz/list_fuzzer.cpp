// Reads arbitrary text as the lines of a list field (one line per '\n'), and checks that the lines walked
// as one list give the same elements as the one line a proxy would join them into with ", "; so do the
// readers built on the walk (Accept-Encoding's weights, If-None-Match and If-Match). Where commas between
// quotes are kept, a line that leaves a quote open would take the next ones with it once joined: such
// inputs are checked only where commas split.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "web/files/conditional.hpp"
#include "web/http/accept_encoding.hpp"
#include "web/http/list_elements.hpp"

namespace {

std::vector<std::string_view> walk(web::ListElements elements) {
  std::vector<std::string_view> out;
  while (auto element = elements.next()) out.push_back(*element);
  return out;
}

bool sameElements(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using fuzz::check;
  using web::QuotedCommas;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\n', start);
    lines.push_back(
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string joined;
  bool quotesClosed = true;
  web::Headers split, one;
  for (std::string_view line : lines) {
    if (!joined.empty()) joined += ", ";
    joined += line;
    quotesClosed = quotesClosed && std::count(line.begin(), line.end(), '"') % 2 == 0;
    split.add("Accept-Encoding", line);
    split.add("If-None-Match", line);
    split.add("If-Match", line);
  }
  one.add("Accept-Encoding", joined);
  one.add("If-None-Match", joined);
  one.add("If-Match", joined);

  check(sameElements(walk(web::ListElements(split, "Accept-Encoding")), walk(web::ListElements(joined))));
  for (const char* coding : {"gzip", "br", "identity"})
    check(web::acceptedWeight(split, coding) == web::acceptedWeight(joined, coding));
  check(web::hasListElements(split, "If-Match") == web::hasListElements(one, "If-Match"));

  if (quotesClosed) {
    check(sameElements(walk(web::ListElements(split, "If-None-Match", QuotedCommas::kept)),
                       walk(web::ListElements(joined, QuotedCommas::kept))));
    for (const char* tag : {"\"6553f100.0-64\"", "\"a,b\"", ""}) {
      for (const char* method : {"GET", "PUT"}) {
        const web::Validators validators{tag, 1700000000};
        check(web::evaluatePreconditions(method, split, validators).outcome ==
              web::evaluatePreconditions(method, one, validators).outcome);
      }
    }
  }
  return 0;
}
