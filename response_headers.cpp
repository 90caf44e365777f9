#include "response_headers.hpp"

#include <utility>

#include "page_validators.hpp"
#include "web/handlers/finished_handler.hpp"

namespace {

// The pages load only their own stylesheet and images and post only to themselves; they run no script and
// have no inline style, so everything else can be refused.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
// Powerful features the site never uses, refused for it and for anything it might embed.
constexpr std::string_view kPermissionsPolicy =
    "accelerometer=(), autoplay=(), camera=(), display-capture=(), encrypted-media=(), fullscreen=(), "
    "geolocation=(), gyroscope=(), hid=(), magnetometer=(), microphone=(), midi=(), payment=(), "
    "picture-in-picture=(), publickey-credentials-get=(), screen-wake-lock=(), serial=(), usb=(), "
    "xr-spatial-tracking=(), browsing-topics=()";

}  // namespace

ResponseHeaders makeResponseHeaders(std::optional<std::uint64_t> hstsMaxAge, bool overTlsOnly) {
  ResponseHeaders h;
  h.hstsOverTlsOnly = overTlsOnly && hstsMaxAge.has_value();
  h.everyAnswer.set("X-Content-Type-Options", "nosniff");
  if (hstsMaxAge) h.everyAnswer.set("Strict-Transport-Security", "max-age=" + std::to_string(*hstsMaxAge));
  h.pages = h.everyAnswer;
  h.pages.set("Content-Security-Policy", kContentSecurityPolicy);
  h.pages.set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.pages.set("Permissions-Policy", kPermissionsPolicy);
  h.pages.set("Cross-Origin-Opener-Policy", "same-origin");
  return h;
}

namespace {

// The fields of `headers` an answer gets: those over TLS, and the same without Strict-Transport-Security
// for plain answers where they differ (null where they don't).
struct SharedSets {
  std::shared_ptr<const web::SharedFields> secure;
  std::shared_ptr<const web::SharedFields> plain;
  const web::SharedFields& of(const web::Request& request) const {
    return plain && !request.secure ? *plain : *secure;
  }
};

SharedSets sharedSets(const web::Headers& fields, bool hstsOverTlsOnly) {
  SharedSets sets{std::make_shared<const web::SharedFields>(fields), nullptr};
  if (hstsOverTlsOnly) {
    web::Headers plain = fields;
    plain.remove("Strict-Transport-Security");
    sets.plain = std::make_shared<const web::SharedFields>(plain);
  }
  return sets;
}

}  // namespace

// The fields are shared by every answer of the route: each answer carries a pointer to them and their wire
// text, not a copy of each field.
web::Handler asPage(web::Handler inner, const ResponseHeaders& headers) {
  return web::finishedBy(std::move(inner), [pages = sharedSets(headers.pages, headers.hstsOverTlsOnly)](
                                               const web::Request& request, web::Response& response) {
    web::addSharedFields(response, pages.of(request));
    if (!response.field("Cache-Control"))
      response.headers.set("Cache-Control", request.method == "POST" ? "no-store" : "no-cache");
    validateByBody(request, response);
  });
}

web::Handler asResource(web::Handler inner, const ResponseHeaders& headers) {
  return web::finishedBy(std::move(inner), [every = sharedSets(headers.everyAnswer, headers.hstsOverTlsOnly)](
                                               const web::Request& request, web::Response& response) {
    web::addSharedFields(response, every.of(request));
  });
}
