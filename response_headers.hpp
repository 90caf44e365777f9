#pragma once
// The headers this site adds to its answers: every answer says how to treat its content type and, when the
// site is reached over HTTPS, to keep using HTTPS; pages add a strict content policy and how to cache them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/handler.hpp"
#include "web/http/headers.hpp"

struct ResponseHeaders {
  web::Headers everyAnswer;  // nosniff, and Strict-Transport-Security when configured
  web::Headers pages;        // everyAnswer's, and the content, referrer, permissions and opener policies
  // Strict-Transport-Security goes on the answers over TLS alone (the server speaks HTTPS itself, and its
  // plain port may serve the site while it waits for its first certificate).
  bool hstsOverTlsOnly = false;
};

// The headers, with Strict-Transport-Security "max-age=<hstsMaxAge>" when a maximum age is given. Without one
// there is none: a site served over plain HTTP must not be pinned to HTTPS. With `overTlsOnly`, the header
// goes only on answers that go out over TLS (else a proxy in front does TLS, and every answer carries it).
ResponseHeaders makeResponseHeaders(std::optional<std::uint64_t> hstsMaxAge, bool overTlsOnly = false);

// A page route's handler: its answers get the page headers and a Cache-Control that makes the browser ask
// again each time ("no-cache"), or, for the answer to a POST, which shows what the visitor typed, that keeps
// it from being stored at all ("no-store"), and an entity tag of the body with 304 to a request that has
// it already (page_validators.hpp). Headers the handler set itself are kept.
web::Handler asPage(web::Handler inner, const ResponseHeaders& headers);

// Any other route's handler: its answers get the headers every answer carries.
web::Handler asResource(web::Handler inner, const ResponseHeaders& headers);
