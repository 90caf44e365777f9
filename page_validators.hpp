#pragma once
// A page's validator: the entity tag of its rendered body, so that a browser revalidating a page it has
// (pages are sent "no-cache") gets 304 Not Modified without the body when nothing changed.

#include "web/http/request.hpp"
#include "web/http/response.hpp"

// For a 200 answer to GET or HEAD with a body in memory and no entity tag of its own: sets ETag to a tag
// of the body's bytes, and makes the answer a bodiless 304 when If-None-Match holds that tag or its gzip
// form (the compression outside a page names the gzip answer so). Anything else is left as it is.
void validateByBody(const web::Request& request, web::Response& response);
