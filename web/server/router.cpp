/*
 * Picks the handler for a request's path, or a redirect to the path's proper form. `handle` stores
 * each pattern both as text and as segments; `route` compares texts when the path is plain and
 * clean, and unescaped segments otherwise. Both ways follow the same rules: the longest matching
 * pattern wins, and a subtree asked for without its final slash is redirected unless an exact
 * pattern matches. Decisions point into the route list, so it must not change while one is in use.
 */
#include "web/server/router.hpp"

#include <algorithm>
#include <utility>

#include "web/http/clean_path.hpp"
#include "web/http/redirect.hpp"
#include "web/http/url_escape.hpp"

namespace web {

namespace {

// "/a/b/" gives "a", "b", "".
std::vector<std::string_view> splitSegments(std::string_view rawPath) {
  std::vector<std::string_view> segments;
  // Drops the leading slash, so the path must not be empty. "/" alone gives one empty segment.
  rawPath.remove_prefix(1);
  while (true) {
    const std::size_t slash = rawPath.find('/');
    segments.push_back(rawPath.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rawPath.remove_prefix(slash + 1);
  }
  return segments;
}

// A segment as the routes see it; one that can't be unescaped is taken as written (the target was checked
// already when it was split).
std::string unescapeSegment(std::string_view segment) {
  auto decoded = percentDecode(segment);
  return decoded ? std::move(*decoded) : std::string(segment);
}

Router::Decision redirectTo(std::string_view location, std::string_view rawQuery) {
  Router::Decision decision;
  decision.redirect = redirectKeepingQuery(location, rawQuery);
  decision.redirects = true;
  return decision;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  Route route;
  route.pattern = std::move(pattern);
  for (std::string_view segment : splitSegments(route.pattern)) route.segments.emplace_back(segment);
  // A final slash leaves an empty last segment, which marks a subtree and is then dropped.
  // "/static/" keeps "static"; "/" keeps no segments and so matches every path.
  route.subtree = route.segments.back().empty();
  if (route.subtree) route.segments.pop_back();
  route.handler = std::move(handler);

  // Registering a pattern again replaces its route in place instead of adding a second one.
  auto same = std::find_if(routes_.begin(), routes_.end(),
                           [&](const Route& r) { return r.pattern == route.pattern; });
  if (same != routes_.end())
    *same = std::move(route);
  else
    routes_.push_back(std::move(route));
}

Router::Router(Router&& other) noexcept
    : routes_(std::move(other.routes_)), plain_(other.plain_.load(std::memory_order_acquire)) {}

Router& Router::operator=(Router&& other) noexcept {
  routes_ = std::move(other.routes_);
  // The release store pairs with the acquire load in `route`, so a thread that sees the pointer
  // also sees the router behind it.
  plain_.store(other.plain_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

Router::Decision Router::route(const Request& request) const {
  if (!request.secure) {
    // A request that didn't come over a secure connection is left wholly to the other router when
    // one is set; the routes here aren't tried.
    if (const Router* plain = plain_.load(std::memory_order_acquire)) return plain->route(request);
  }
  const std::string_view rawPath = request.rawPath;
  if (!rawPath.starts_with('/')) return {};

  if (isPlainCleanPath(rawPath)) return routePlain(rawPath, request.rawQuery);

  const std::string cleaned = cleanPath(rawPath, DotSegments::unescaped);
  if (cleaned != rawPath) return redirectTo(cleaned, request.rawQuery);

  std::vector<std::string> segments;
  // Split first and unescaped after, so an escaped slash stays inside its segment: "a%2Fb" is the
  // one segment "a/b", not two.
  for (std::string_view segment : splitSegments(rawPath)) segments.push_back(unescapeSegment(segment));

  const Route* best = nullptr;
  bool rootWithoutSlash = false;
  for (const Route& route : routes_) {
    // A subtree needs at least one segment more than its pattern has. For "/static/", both
    // "/static/" (its last segment is empty) and "/static/x" have two against one, while "/static"
    // has only one and is handled as the root without its slash.
    const bool matches = route.subtree
                             ? segments.size() > route.segments.size() &&
                                   std::equal(route.segments.begin(), route.segments.end(), segments.begin())
                             : segments == route.segments;
    if (matches && (best == nullptr || route.pattern.size() > best->pattern.size())) best = &route;
    if (route.subtree && segments == route.segments) rootWithoutSlash = true;
  }
  // An exact "/x" beats the redirect to "/x/", but a shorter subtree such as "/" doesn't.
  if (rootWithoutSlash && (best == nullptr || best->subtree))
    return redirectTo(std::string(rawPath) + "/", request.rawQuery);

  Decision decision;
  if (best != nullptr) {
    decision.handler = &best->handler;
    decision.pattern = best->pattern;
  }
  return decision;
}

Router::Decision Router::routePlain(std::string_view path, std::string_view rawQuery) const {
  // With nothing escaped, segment-wise matching is matching of the texts: a subtree pattern ("/x/") is a
  // prefix of the path, and its root asked for without the slash is the pattern less its last byte.
  const Route* best = nullptr;
  bool rootWithoutSlash = false;
  for (const Route& route : routes_) {
    const bool matches = route.subtree ? path.starts_with(route.pattern) : path == route.pattern;
    if (matches && (best == nullptr || route.pattern.size() > best->pattern.size())) best = &route;
    // For the pattern "/x/" (3 bytes) this holds only for the path "/x" (2 bytes).
    if (route.subtree && route.pattern.size() == path.size() + 1 && route.pattern.starts_with(path))
      rootWithoutSlash = true;
  }
  if (rootWithoutSlash && (best == nullptr || best->subtree))
    return redirectTo(std::string(path) + "/", rawQuery);

  Decision decision;
  if (best != nullptr) {
    decision.handler = &best->handler;
    decision.pattern = best->pattern;
  }
  return decision;
}

// The views point into the stored patterns, in the order they were first registered, and are good
// only until the routes change.
std::vector<std::string_view> Router::patterns() const {
  std::vector<std::string_view> names;
  for (const Route& r : routes_) names.push_back(r.pattern);
  return names;
}

}  // namespace web
