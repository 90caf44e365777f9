#pragma once
// The plain port's answer when HTTPS is on: a permanent redirect to the same path and query over HTTPS, on
// the site's own domain.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http/handler.hpp"

// "https://" and `domain`, with ":" and `httpsPort` unless it is 443.
std::string httpsOrigin(std::string_view domain, std::uint16_t httpsPort);

// A handler that sends every request to `origin` followed by its path and query as sent: 301 for GET and
// HEAD, 308 for any other method (which keeps the method and its body). The host is always `origin`'s,
// never the request's Host, so that no one can make the site redirect elsewhere.
web::Handler httpsRedirect(std::string origin);
