#pragma once
// The plain port's answers to the CA's HTTP-01 challenges: /.well-known/acme-challenge/<token> with the
// key authorization the board holds for the token.

#include <memory>

#include "acme/challenge_board.hpp"
#include "web/http/handler.hpp"

// Where ACME's HTTP challenges are answered over plain HTTP; no redirect may take it.
inline constexpr const char* kAcmeChallengePath = "/.well-known/acme-challenge/";

// A handler for the kAcmeChallengePath subtree: GET and HEAD of a token the board holds are answered
// with 200 and its key authorization (application/octet-stream); a token it doesn't hold, a malformed
// one, a deeper path, and any request over TLS get 404; other methods 405.
web::Handler httpChallengeHandler(std::shared_ptr<const acme::ChallengeBoard> board);
