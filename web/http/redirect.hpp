#pragma once
// Redirects to addresses on this site, made so that no browser can take them for another host.

#include <string>
#include <string_view>

#include "web/http/response.hpp"

namespace web {

// `location` (an absolute path or a relative reference) made safe to send: a backslash, which browsers read
// as a slash, a space, every control byte and every non-ASCII byte are percent-escaped; a location that would
// start with two slashes (a reference to another host) gets "/." in front, and a relative one whose first
// segment holds a colon (a scheme) gets "./" in front. A location already safe comes back unchanged.
std::string sameSiteLocation(std::string_view location);

// A redirect (301 unless told otherwise) to `location` on this site, with `rawQuery` (the request's query as
// sent, without the "?") kept when there is one.
Response redirectKeepingQuery(std::string_view location, std::string_view rawQuery, int status = 301);

}  // namespace web
