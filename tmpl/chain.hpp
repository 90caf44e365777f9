// What the analysis decides for an action from its context, how branch contexts join, and the end-of-page
// rule.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/context.hpp"
#include "tmpl/escapers.hpp"

namespace tmpl {

struct ActionPlan {
  std::vector<Escaper> chain;  // run in order over the value's text
  bool emitNothing = false;    // the action is inside a comment: it writes nothing at all
  Context after;               // the context after the action's output
};

// The escaper chain for an action met in `before`, and the context after it. `actionText` is the action as
// written ("{{.X}}"), for the description of the error when the context allows no action. Pure, thread-safe.
std::expected<ActionPlan, std::string> planAction(const Context& before, std::string_view actionText);

// The context after an `if`/`with` whose branches end in `a` and `b`; an error context when they cannot be
// reconciled. `keyword` is "if" or "with", for the description.
Context join(const Context& a, const Context& b, std::string_view keyword);

// Nothing when a page may end in `c` (plain text), else the description "ends in a non-text context: {...}".
std::optional<std::string> endOfPageError(const Context& c);

}  // namespace tmpl
