// Cleans arbitrary bytes as a path both ways (as sent, and with escapes undone as the file service does):
// the result is rooted, clean and its own cleaned form, and a path found plainly clean is left alone. Then
// routes them as a request target through a small route table. Nothing may crash; a redirect goes to a
// path on this site (never one a browser reads as another host, no control or non-ASCII byte), keeps the
// query, and leads to a clean path: following it gives at most one more redirect, the one that adds a
// subtree's closing slash, and then none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/clean_path.hpp"
#include "web/http/redirect.hpp"
#include "web/http/url_escape.hpp"
#include "web/server/router.hpp"

namespace {

using fuzz::check;

const web::Router& router() {
  static const web::Router table = [] {
    web::Router r;
    const web::Handler::Immediate answer = [](web::Request&) { return web::Response::text(200, "ok"); };
    for (const char* pattern : {"/", "/static/", "/contact", "/a/b/", "/a/b/c", "/%/", "/x y/"})
      r.handle(pattern, web::Handler(answer));
    return r;
  }();
  return table;
}

// The Location of a redirect, or "" when the router picked a handler (or none).
std::string redirectFor(std::string_view target) {
  web::Request request;
  request.target = target;
  if (!web::splitTarget(request)) return {};
  const web::Router::Decision decision = router().route(request);
  if (!decision.redirects) return {};
  check(decision.redirect.status == 301);
  const auto location = decision.redirect.headers.get("Location");
  check(location.has_value() && !location->empty());
  return std::string(*location);
}

// No "." or ".." segment (recognised as `dots` says) and no empty segment but the one after a closing slash.
bool isClean(std::string_view path, web::DotSegments dots = web::DotSegments::unescaped) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const auto name =
        dots == web::DotSegments::unescaped ? web::percentDecode(segment) : std::string(segment);
    const std::string_view unescaped = name ? std::string_view(*name) : segment;
    if (unescaped == "." || unescaped == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    path.remove_prefix(slash + 1);
  }
}

void checkLocation(std::string_view location, std::string_view query) {
  check(location.starts_with('/'));
  check(!location.starts_with("//") && !location.starts_with("/\\"));
  for (char c : location) check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
  // The query as sent, with the bytes a browser might misread escaped.
  const std::size_t question = location.find('?');
  check(question == std::string_view::npos
            ? query.empty()
            : location.substr(question + 1) == web::sameSiteLocation("/?" + std::string(query)).substr(2));
}

void checkCleaning(std::string_view input) {
  const std::string rooted = "/" + std::string(input);
  for (const web::DotSegments dots : {web::DotSegments::asWritten, web::DotSegments::unescaped}) {
    const std::string cleaned = web::cleanPath(rooted, dots);
    check(isClean(cleaned, dots));
    check(web::cleanPath(cleaned, dots) == cleaned);
  }
  if (web::isPlainCleanPath(rooted)) check(web::cleanPath(rooted, web::DotSegments::unescaped) == rooted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(bytes), size);
  checkCleaning(target);
  // The request parser lets no blank or control byte into a target.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 0;
  web::Request request;
  request.target = target;
  if (!web::splitTarget(request)) return 0;
  const std::string query = request.rawQuery;

  const std::string first = redirectFor(target);
  if (first.empty()) return 0;
  checkLocation(first, query);
  check(isClean(std::string_view(first).substr(0, first.find('?'))));

  const std::string second = redirectFor(first);
  if (second.empty()) return 0;
  checkLocation(second, query);
  const std::string_view firstPath = std::string_view(first).substr(0, first.find('?'));
  check(std::string_view(second).substr(0, second.find('?')) == std::string(firstPath) + "/");
  check(redirectFor(second).empty());
  return 0;
}
