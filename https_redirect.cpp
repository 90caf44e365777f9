/*
 * Redirects requests to the same path and query under an https origin that the handler keeps.
 */
#include "https_redirect.hpp"

#include <utility>

#include "web/http/redirect.hpp"

std::string httpsOrigin(std::string_view domain, std::uint16_t httpsPort) {
  std::string origin("https://");
  origin.append(domain);
  // 443 is the default for https and is left out; 8443 appends ":8443".
  if (httpsPort != 443) {
    origin.push_back(':');
    origin.append(std::to_string(httpsPort));
  }
  return origin;
}

web::Handler httpsRedirect(std::string origin) {
  return web::Handler::Immediate([origin = std::move(origin)](web::Request& request) {
    std::string target = request.rawPath;
    if (!request.rawQuery.empty()) {
      target.push_back('?');
      target.append(request.rawQuery);
    }
    web::Response response;
    // On 301 a client may turn a POST into a GET; 308 makes it keep method and body.
    response.status = request.method == "GET" || request.method == "HEAD" ? 301 : 308;
    response.headers.set("Location", origin + web::sameSiteLocation(target));
    return response;
  });
}
