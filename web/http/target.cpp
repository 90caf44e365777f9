#include "web/http/target.hpp"

#include <algorithm>
#include <string_view>

#include "web/http/url_escape.hpp"

namespace web {

namespace {

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The path and query of an absolute-form target ("http://host:80/a?q" gives "/a?q"), or false when `target`
// isn't one.
bool stripSchemeAndAuthority(std::string_view& target) {
  std::size_t i = 0;
  if (target.empty() || !isAlpha(target[0])) return false;
  while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.'))
    ++i;
  if (target.substr(i, 3) != "://") return false;
  target.remove_prefix(i + 3);
  target.remove_prefix(std::min(target.find_first_of("/?"), target.size()));
  return true;
}

}  // namespace

bool splitTarget(Request& request) {
  std::string_view target = request.target;
  if (target == "*") {
    request.path.assign(1, '*');
    request.rawPath = request.path;
    request.rawQuery.clear();
    return true;
  }
  if (!target.starts_with('/') && !stripSchemeAndAuthority(target)) return false;

  const std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  if (rawPath.empty()) rawPath = "/";
  // Decoded into the request's own storage, which a kept-alive connection reuses from request to request.
  if (!percentDecodeInto(rawPath, request.path)) return false;
  request.rawPath = rawPath;
  request.rawQuery = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  return true;
}

}  // namespace web
