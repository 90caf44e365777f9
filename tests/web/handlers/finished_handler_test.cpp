// A handler wrapped with a finishing step: the step sees every answer, of any form, after the handler.

#include "web/handlers/finished_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_task.hpp"

namespace {

using testsupport::answerOf;

// The body is taken by value so that the coroutine frame owns it: a reference to the caller's
// string could dangle once the task is suspended.
base::Task<web::Response> innerStep(std::string body) {
  web::Response r;
  r.body = std::move(body);
  r.headers.set("X-Own", "kept");
  co_return r;
}

// A waiting handler that awaits another coroutine before it answers.
base::Task<web::Response> waitingAnswer(web::Request& request) {
  co_return co_await innerStep(request.method);
}

web::Response immediateAnswer(web::Request& request) {
  web::Response r;
  r.body = request.method;
  r.headers.set("X-Own", "kept");
  return r;
}

// An at-once-or-later handler that answers a GET at once and anything else later.
web::Handler::Outcome eitherAnswer(web::Request& request) {
  if (request.method == "GET") return immediateAnswer(request);
  return innerStep(request.method);
}

// Runs one step behind each of the three handler forms. The handlers put the request's method into
// the body, so an entry such as GET:GET shows that the answer was already filled in when the step
// saw it.
TEST(FinishedHandler, TheStepRunsOnTheAnswerOfEveryFormAfterTheHandler) {
  struct Case {
    const char* name;
    web::Handler inner;
    bool waiting;
    bool atOnceOrLater = false;
  };
  const std::vector<Case> cases = {
      {"immediate", web::Handler::Immediate(immediateAnswer), false},
      {"waiting", web::Handler::Waiting(waitingAnswer), true},
      {"at once or later", web::Handler::AtOnceOrLater(eitherAnswer), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The step holds this vector by reference, so it is declared before the wrapped handler and
    // outlives it.
    std::vector<std::string> seen;
    web::Handler wrapped =
        web::finishedBy(c.inner, [&seen](const web::Request& request, web::Response& response) {
          seen.push_back(request.method + ":" + response.body);
          response.headers.set("X-Finished", "yes");
        });
    ASSERT_TRUE(wrapped);
    // Wrapping must keep the form: a waiting handler stays waiting, and an immediate one turns
    // into neither of the other two.
    EXPECT_EQ(wrapped.waiting() != nullptr, c.waiting);
    EXPECT_EQ(wrapped.atOnceOrLater() != nullptr, c.atOnceOrLater);
    // Both methods are needed for eitherAnswer, which answers GET at once and POST through a
    // coroutine.
    for (std::string method : {"GET", "POST"}) {
      web::Request request;
      request.method = method;
      web::Response response = answerOf(wrapped, request);
      EXPECT_EQ(response.body, method);
      EXPECT_EQ(response.headers.get("X-Finished"), "yes");
      EXPECT_EQ(response.headers.get("X-Own"), "kept");
    }
    // Comparing the whole list also proves that the step ran exactly once for each request, in
    // order.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET:GET", "POST:POST"}));
  }
}

TEST(FinishedHandler, AnEmptyHandlerStaysEmpty) {
  EXPECT_FALSE(web::finishedBy(web::Handler(), [](const web::Request&, web::Response&) {}));
}

TEST(FinishedHandler, SharedFieldsAreAttachedOnceAndASecondGroupFillsInAsOwnFields) {
  web::Headers first;
  first.add("X-Content-Type-Options", "nosniff");
  first.add("Referrer-Policy", "no-referrer");
  web::Headers second;
  second.add("Referrer-Policy", "origin");
  second.add("X-Frame-Options", "DENY");
  // The response keeps a pointer to the first group, so that group must live for as long as the
  // response's fields are read.
  const web::SharedFields firstGroup(first);
  const web::SharedFields secondGroup(second);
  web::Response response;
  response.headers.set("Content-Type", "text/html");
  web::addSharedFields(response, firstGroup);
  web::addSharedFields(response, secondGroup);
  EXPECT_EQ(response.sharedFields, &firstGroup);  // kept by pointer, not copied
  // Both groups name Referrer-Policy; the one attached first wins, and origin from the second is
  // dropped.
  EXPECT_EQ(response.field("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(response.field("x-frame-options"), "DENY");
  EXPECT_EQ(response.field("Content-Type"), "text/html");
  EXPECT_EQ(response.field("X-Nothing"), std::nullopt);
  EXPECT_EQ(response.sentFields().all("Referrer-Policy"), (std::vector<std::string_view>{"no-referrer"}));
  EXPECT_EQ(response.headers.fields().size(), 2u);  // Content-Type and X-Frame-Options
}

}  // namespace
