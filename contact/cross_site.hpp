#pragma once
// Whether a submission comes from a page of another site, as browsers tell a server: a form on a stranger's
// page that posts here must not send messages in a visitor's name.

#include <string_view>

#include "web/http/request.hpp"

namespace contact {

// The short plain text of the refusal (status 403).
inline constexpr std::string_view kCrossSiteText =
    "Dit formulier kan alleen vanaf deze site worden verstuurd.";

// True when `request` says it comes from elsewhere: Sec-Fetch-Site "cross-site" or "same-site" (another
// subdomain is another site's page too); or, without that header, an Origin that names another host than
// the request's Host (ports aside), or names none ("null", a malformed value). Neither header (an older
// browser, a script) counts as coming from here.
bool isCrossSiteSubmission(const web::Request& request);

}  // namespace contact
