#pragma once
// A handler wrapped so that a step of the caller's runs on every answer it gives, whichever form (immediate,
// waiting, or at once or later) it has: the way to give a group of routes common response headers without
// touching the handlers.

#include <functional>
#include <memory>

#include "web/http/handler.hpp"
#include "web/http/headers.hpp"

namespace web {

// Called with the request and the answer the inner handler gave for it, before the answer is sent.
using ResponseFinisher = std::function<void(const Request&, Response&)>;

// `inner`, with `finish` run on each of its answers. The result has the same form as `inner`; an empty
// `inner` gives an empty handler. `finish` is shared by every request and must be safe to call concurrently.
Handler finishedBy(Handler inner, ResponseFinisher finish);

// Gives `response` the shared fields `fields`, each sent unless the answer has a field of that name itself.
// An answer that carries a shared group already gets these as fields of its own, where no field it sends
// names them. `fields` must outlive the answer: the finisher that attaches them keeps them.
void addSharedFields(Response& response, const SharedFields& fields);

}  // namespace web
