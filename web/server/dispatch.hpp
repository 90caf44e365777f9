#pragma once
// From a parsed request to the answer, whatever protocol carried it: the route table decides (a bad
// target, a redirect, no route, or a handler), and the handler runs with its faults caught. Internal to web/.

#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "web/http/handler.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/server/router.hpp"

namespace web {

struct Routing {
  std::optional<Response> answer;    // set when no handler runs: 400, a redirect, or 404
  bool badTarget = false;            // the 400 of a target that can't be split
  const Handler* handler = nullptr;  // else the handler to run
  std::string_view route;            // the route's pattern, or what answered instead (RequestObserver)
};

// Splits the request's target and looks it up in `router`.
Routing routeRequest(const Router& router, Request& request);

// Runs an immediate handler; nothing when it threw (logged as a fault serving `remote`).
std::optional<Response> answerAtOnce(const Handler::Immediate& handler, Request& request,
                                     std::string_view remote) noexcept;
// Runs a waiting handler; nothing when it threw (logged as a fault serving `remote`). The handler, the
// request and `remote` must outlive the task.
base::Task<std::optional<Response>> answerWhenReady(const Handler::Waiting& handler, Request& request,
                                                    std::string_view remote);

// What an at-once-or-later handler gave: the answer, nothing when it threw, or the task to wait for.
struct FirstAnswer {
  std::optional<Response> answer;
  std::optional<base::Task<Response>> later;
};
// Runs an at-once-or-later handler up to its answer or its task (a throw logged as a fault serving `remote`).
FirstAnswer answerAtOnceOrLater(const Handler::AtOnceOrLater& handler, Request& request,
                                std::string_view remote) noexcept;
// Waits for the task such a handler gave; nothing when it threw. `remote` must outlive the task.
base::Task<std::optional<Response>> answerLater(base::Task<Response> later, std::string_view remote);

}  // namespace web
