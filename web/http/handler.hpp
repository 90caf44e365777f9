#pragma once
// A request handler: either one that answers at once, or one that may wait (for the body, or for work done
// on another thread) and answers when it resumes.

#include <functional>
#include <utility>
#include <variant>

#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "base/task.hpp"

namespace web {

class Handler {
 public:
  using Immediate = std::function<Response(Request&)>;
  using Waiting = std::function<Task<Response>(Request&)>;

  Handler() = default;
  Handler(Immediate f) : fn_(std::move(f)) {}
  Handler(Waiting f) : fn_(std::move(f)) {}

  // The immediate form when the handler has one, else null.
  const Immediate* immediate() const noexcept { return std::get_if<Immediate>(&fn_); }
  // The waiting form when the handler has one, else null.
  const Waiting* waiting() const noexcept { return std::get_if<Waiting>(&fn_); }
  explicit operator bool() const noexcept {
    return (immediate() && *immediate()) || (waiting() && *waiting());
  }

 private:
  std::variant<Immediate, Waiting> fn_;
};

}  // namespace web
