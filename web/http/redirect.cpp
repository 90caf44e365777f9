/*
 * Builds Location values that stay on this site, by a prefix where the start is ambiguous and by
 * percent-escapes.
 */
#include "web/http/redirect.hpp"

namespace web {

namespace {

// Bytes a browser's URL parser may strip, fold into a slash, or take as the end of the address.
bool needsEscape(unsigned char c) noexcept { return c <= 0x20 || c == '\\' || c >= 0x7F; }

}  // namespace

std::string sameSiteLocation(std::string_view location) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(location.size() + 2);
  if (location.starts_with("//")) {
    // "//host/x" becomes "/.//host/x", a path instead of a host.
    out.append("/.");
  } else if (!location.starts_with('/')) {
    // Only a colon before the first slash, "?" or "#" can end a scheme: "a:b/c" gets the prefix,
    // "a/b:c" doesn't.
    const std::size_t firstSegmentEnd = location.find_first_of("/?#");
    if (location.substr(0, firstSegmentEnd).find(':') != std::string_view::npos) out.append("./");
  }
  for (char ch : location) {
    const auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Response redirectKeepingQuery(std::string_view location, std::string_view rawQuery, int status) {
  std::string target(location);
  if (!rawQuery.empty()) {
    target.push_back('?');
    target.append(rawQuery);
  }
  Response r;
  r.status = status;
  // The query is joined first so that it is escaped too; "%" is left alone, so existing escapes
  // aren't doubled.
  r.headers.set("Location", sameSiteLocation(target));
  return r;
}

}  // namespace web
