#include "web/handlers/finished_handler.hpp"

#include <memory>
#include <utility>

namespace web {

namespace {

struct WaitingParts {
  Handler::Waiting inner;
  ResponseFinisher finish;
};

// Parameters by value: the frame outlives the call that started it. `request` is the connection's, which it
// keeps until the answer is sent.
Task<Response> runFinished(std::shared_ptr<const WaitingParts> parts, Request& request) {
  Response response = co_await parts->inner(request);
  parts->finish(request, response);
  co_return response;
}

// The later answer of an at-once-or-later handler, finished. `inner` is kept in the frame by value.
Task<Response> finishLater(Task<Response> inner, std::shared_ptr<const ResponseFinisher> finish,
                           Request& request) {
  Response response = co_await inner;
  (*finish)(request, response);
  co_return response;
}

}  // namespace

Handler finishedBy(Handler inner, ResponseFinisher finish) {
  if (!inner) return {};
  if (const Handler::Immediate* immediate = inner.immediate()) {
    return Handler::Immediate([f = *immediate, finish = std::move(finish)](Request& request) {
      Response response = f(request);
      finish(request, response);
      return response;
    });
  }
  if (const Handler::AtOnceOrLater* either = inner.atOnceOrLater()) {
    auto shared = std::make_shared<const ResponseFinisher>(std::move(finish));
    return Handler::AtOnceOrLater([f = *either, shared](Request& request) -> Handler::Outcome {
      Handler::Outcome outcome = f(request);
      if (Response* response = std::get_if<Response>(&outcome)) {
        (*shared)(request, *response);
        return outcome;
      }
      return finishLater(std::get<Task<Response>>(std::move(outcome)), shared, request);
    });
  }
  auto parts = std::make_shared<const WaitingParts>(WaitingParts{*inner.waiting(), std::move(finish)});
  return Handler::Waiting([parts](Request& request) { return runFinished(parts, request); });
}

void addSharedFields(Response& response, const SharedFields& fields) {
  if (response.sharedFields == nullptr) {
    response.sharedFields = &fields;
    return;
  }
  for (const auto& field : fields.fields().fields())
    if (!response.field(field.name)) response.headers.add(field.name, field.value);
}

}  // namespace web
