#pragma once
// The route table: patterns matched against the decoded path. A pattern ending in "/" claims its whole
// subtree, any other pattern exactly its path, and the longest matching pattern wins. Filled before the
// listener opens, read-only afterwards (safe to use from many threads then).

#include <string>
#include <string_view>
#include <vector>

#include "web/handler.hpp"

namespace web {

class Router {
 public:
  // Registers `handler` for `pattern` (which starts with "/"). A later registration of the same pattern
  // replaces the earlier one.
  void handle(std::string pattern, Handler handler);

  struct Decision {
    const Handler* handler = nullptr;  // the handler to run, when `redirect` is empty
    Response redirect;                 // a 301 answer instead (a subtree root without its slash, an unclean path)
    bool redirects = false;
  };
  // Picks what answers `request` (whose `path`, `rawPath` and `rawQuery` are filled). With no matching
  // route (an empty table), `handler` is null and `redirects` false: the caller answers 404.
  Decision route(const Request& request) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Fills `request.rawPath`, `request.rawQuery` and `request.path` from `request.target` (origin form
// "/a%20b?q", or absolute form "http://host/a?q", or "*"). False for a target that can't be split or whose
// path holds a malformed percent-escape; the caller answers 400.
bool splitTarget(Request& request);

}  // namespace web
