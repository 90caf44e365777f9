#pragma once
// A request handler: one that answers at once, one that may wait (for the body, or for work done on another
// thread) and answers when it resumes, or one that answers at once when it can and waits only when it must.

#include <functional>
#include <utility>
#include <variant>

#include "base/task.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace web {

class Handler {
 public:
  using Immediate = std::function<Response(Request&)>;
  using Waiting = std::function<Task<Response>(Request&)>;
  // The answer, or the task that gives it once what it waits for is done.
  using Outcome = std::variant<Response, Task<Response>>;
  // For a handler that rarely waits (a file whose compressed form is still to be made): answers that need no
  // wait go out as an immediate handler's do, held back with others of a pipelined burst.
  using AtOnceOrLater = std::function<Outcome(Request&)>;

  Handler() = default;
  Handler(Immediate f) : fn_(std::move(f)) {}
  Handler(Waiting f) : fn_(std::move(f)) {}
  Handler(AtOnceOrLater f) : fn_(std::move(f)) {}

  // The immediate form when the handler has one, else null.
  const Immediate* immediate() const noexcept { return std::get_if<Immediate>(&fn_); }
  // The waiting form when the handler has one, else null.
  const Waiting* waiting() const noexcept { return std::get_if<Waiting>(&fn_); }
  // The form that answers at once or later when the handler has it, else null.
  const AtOnceOrLater* atOnceOrLater() const noexcept { return std::get_if<AtOnceOrLater>(&fn_); }
  explicit operator bool() const noexcept {
    return (immediate() && *immediate()) || (waiting() && *waiting()) ||
           (atOnceOrLater() && *atOnceOrLater());
  }

 private:
  std::variant<Immediate, Waiting, AtOnceOrLater> fn_;
};

}  // namespace web
