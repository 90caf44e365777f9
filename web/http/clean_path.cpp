/*
 * Cleans a path in one pass: it is split at its slashes, empty and "." segments are dropped, and
 * ".." takes back the segment kept before it. dotKind classifies each segment, and cleanPath holds
 * the survivors as views into its argument until it joins them. isPlainCleanPath tells a caller
 * beforehand whether a path needs none of this.
 */
#include "web/http/clean_path.hpp"

#include <vector>

#include "web/http/url_escape.hpp"

namespace web {

namespace {

enum class Dot { none, one, two };

Dot dotKind(std::string_view segment, DotSegments dots) {
  std::string_view name = segment;
  std::string decoded;
  if (dots == DotSegments::unescaped && segment.find('%') != std::string_view::npos) {
    // Longer escaped forms can't decode to a dot segment ("%2e%2e" is the longest, six bytes).
    if (segment.size() > 6) return Dot::none;
    auto unescaped = percentDecode(segment);
    if (!unescaped) return Dot::none;  // taken as written, then
    decoded = std::move(*unescaped);
    // `name` now views `decoded`, which is declared outside this block so that it lives until the
    // comparisons below.
    name = decoded;
  }
  if (name == ".") return Dot::one;
  if (name == "..") return Dot::two;
  return Dot::none;
}

}  // namespace

std::string cleanPath(std::string_view rooted, DotSegments dots) {
  std::vector<std::string_view> kept;
  std::string_view rest = rooted.starts_with('/') ? rooted.substr(1) : rooted;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty()) {
      switch (dotKind(segment, dots)) {
        case Dot::one:
          break;
        case Dot::two:
          // With nothing kept, ".." has no effect: "/../a" gives "/a".
          if (!kept.empty()) kept.pop_back();
          break;
        case Dot::none:
          kept.push_back(segment);
          break;
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string cleaned;
  // The extra byte is for an argument without its leading slash: "a" becomes "/a".
  cleaned.reserve(rooted.size() + 1);
  for (std::string_view segment : kept) {
    cleaned.push_back('/');
    cleaned.append(segment);
  }
  // One test for both cases, so "/a/../" gives "/" and not "//".
  if (cleaned.empty() || rooted.ends_with('/')) cleaned.push_back('/');
  return cleaned;
}

bool isPlainCleanPath(std::string_view rawPath) noexcept {
  if (!rawPath.starts_with('/') || rawPath.find('%') != std::string_view::npos) return false;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = rawPath.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rawPath.size() : slash;
    const std::string_view segment(rawPath.data() + start, end - start);
    if (segment == "." || segment == "..") return false;
    // Tested before the empty check, so the empty last segment of "/a/" passes while the one
    // inside "/a//b" fails.
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    start = slash + 1;
  }
}

}  // namespace web
