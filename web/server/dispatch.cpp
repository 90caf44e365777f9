/*
 * Turns a parsed request into a finished answer or a handler to run, and runs handlers so that
 * their exceptions end here. routeRequest comes first, and its Routing carries either an answer or
 * a handler, not both. The caller then uses the function that fits the handler's kind. A throw is
 * logged with the peer and leaves the result empty, which tells a fault from an answer.
 */
#include "web/server/dispatch.hpp"

#include <exception>

#include "base/logger.hpp"
#include "web/http/target.hpp"

namespace web {

namespace {

void logFault(std::string_view remote, std::string_view what) noexcept {
  // Building the line allocates and may throw; an exception leaving this noexcept function would
  // end the process.
  try {
    base::log("http: panic serving " + std::string(remote) + ": " + std::string(what));
  } catch (...) {
    // Out of memory even for the log line: the connection still ends.
  }
}

}  // namespace

Routing routeRequest(const Router& router, Request& request) {
  Routing routing;
  if (!splitTarget(request)) {
    routing.badTarget = true;
    routing.route = "bad_target";
    routing.answer = Response::plainError(400);
    return routing;
  }
  Router::Decision decision = router.route(request);
  if (decision.redirects) {
    routing.answer = std::move(decision.redirect);
    routing.route = "redirect";
  } else if (decision.handler == nullptr || !*decision.handler) {
    // No route and a route with an empty handler both give 404, so a handler passed on is one that
    // tested non-empty.
    routing.answer = Response::plainError(404);
    routing.route = "none";
  } else {
    routing.handler = decision.handler;
    routing.route = decision.pattern;
  }
  return routing;
}

std::optional<Response> answerAtOnce(const Handler::Immediate& handler, Request& request,
                                     std::string_view remote) noexcept {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    logFault(remote, e.what());
  } catch (...) {
    logFault(remote, "unknown exception");
  }
  return std::nullopt;
}

base::Task<std::optional<Response>> answerWhenReady(const Handler::Waiting& handler, Request& request,
                                                    std::string_view remote) {
  try {
    // Awaited inside the try, so that a throw after the handler was suspended and resumed is
    // caught too.
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    logFault(remote, e.what());
  } catch (...) {
    logFault(remote, "unknown exception");
  }
  co_return std::nullopt;
}

FirstAnswer answerAtOnceOrLater(const Handler::AtOnceOrLater& handler, Request& request,
                                std::string_view remote) noexcept {
  FirstAnswer first;
  try {
    Handler::Outcome outcome = handler(request);
    if (Response* response = std::get_if<Response>(&outcome)) {
      first.answer = std::move(*response);
    } else {
      // Handed on without being awaited; what the task throws is caught in answerLater.
      first.later = std::get<base::Task<Response>>(std::move(outcome));
    }
  } catch (const std::exception& e) {
    logFault(remote, e.what());
  } catch (...) {
    logFault(remote, "unknown exception");
  }
  return first;
}

// The task is taken by value, so this coroutine's frame keeps it alive while suspended.
base::Task<std::optional<Response>> answerLater(base::Task<Response> later, std::string_view remote) {
  try {
    co_return co_await later;
  } catch (const std::exception& e) {
    logFault(remote, e.what());
  } catch (...) {
    logFault(remote, "unknown exception");
  }
  co_return std::nullopt;
}

}  // namespace web
