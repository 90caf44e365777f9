#pragma once
// The route table: patterns matched against the request's path, segment by segment, each segment with its
// percent-escapes undone. A pattern ending in "/" claims its whole subtree, any other pattern exactly its
// path, and the longest matching pattern wins. Filled before the listener opens, read-only afterwards (safe
// to use from many threads then), but for the table plain HTTP is routed by, which may change at any time.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/handler.hpp"
#include "web/http/target.hpp"  // splitTarget, which fills the fields `route` reads

namespace web {

class Router {
 public:
  Router() = default;
  Router(Router&& other) noexcept;
  Router& operator=(Router&& other) noexcept;

  // Registers `handler` for `pattern` (which starts with "/"). A later registration of the same pattern
  // replaces the earlier one.
  void handle(std::string pattern, Handler handler);

  struct Decision {
    const Handler* handler = nullptr;  // the handler to run, when `redirects` is false
    Response redirect;                 // a 301 answer instead, when `redirects` is true
    bool redirects = false;
    std::string_view pattern;  // the pattern of the route that handles it
  };
  // Picks what answers `request` (whose `rawPath` and `rawQuery` are filled). A path with "." or ".."
  // segments or doubled slashes is redirected to its cleaned form, and a subtree's root asked for without its
  // closing slash (no exact route taking it) to the root with the slash; both keep the query and the path's
  // escapes. With no matching route (an empty table, or the target "*"), `handler` is null and `redirects`
  // false: the caller answers 404.
  Decision route(const Request& request) const;
  // The registered patterns, in order of registration (the names metrics count requests by).
  std::vector<std::string_view> patterns() const;

  // Requests that did not come over TLS are routed by `plain` instead (null: by this table), so that an
  // HTTPS site's plain port can answer with a table of its own. `plain` must outlive this router.
  // Thread-safe: a site that gets its first certificate while it serves starts redirecting this way.
  void routePlainHttpBy(const Router* plain) noexcept { plain_.store(plain, std::memory_order_release); }

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // the pattern's segments, without the empty one after a closing "/"
    bool subtree = false;               // the pattern ends in "/"
    Handler handler;
  };
  Decision routePlain(std::string_view path, std::string_view rawQuery) const;

  std::vector<Route> routes_;
  std::atomic<const Router*> plain_{nullptr};
};

}  // namespace web
