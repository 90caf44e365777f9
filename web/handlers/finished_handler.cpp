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
