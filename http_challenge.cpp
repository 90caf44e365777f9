/*
 * Puts a request through a chain of checks, each ending in its own error response, and only then
 * looks the token up in the shared board.
 */
#include "http_challenge.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "acme/local_challenge_board.hpp"

web::Handler httpChallengeHandler(std::shared_ptr<const acme::ChallengeBoard> board) {
  return web::Handler::Immediate([board = std::move(board)](web::Request& request) {
    // HTTP-01 is validated over plain HTTP alone.
    if (request.secure) return web::Response::plainError(404);
    // Tested after the TLS check, so a POST over TLS gets 404, not 405.
    if (request.method != "GET" && request.method != "HEAD") {
      web::Response refused = web::Response::plainError(405);
      refused.headers.set("Allow", "GET, HEAD");
      return refused;
    }
    std::string_view path = request.rawPath;
    std::string_view prefix = kAcmeChallengePath;
    if (!path.starts_with(prefix)) return web::Response::plainError(404);
    // The raw path, not the unescaped one: a token is base64url, which never needs an escape.
    std::string_view token = path.substr(prefix.size());
    // A slash is no base64url character, so a deeper path stops here and the board is not asked.
    if (!acme::isChallengeToken(token)) return web::Response::plainError(404);
    std::optional<std::string> answer = board->httpAnswer(token);
    if (!answer) return web::Response::plainError(404);
    web::Response response;
    response.headers.set("Content-Type", "application/octet-stream");
    // A cached copy could outlive the board's entry for the token.
    response.headers.set("Cache-Control", "no-store");
    response.body = std::move(*answer);
    return response;
  });
}
