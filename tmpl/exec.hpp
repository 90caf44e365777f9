#pragma once
// Renders an analysed page: evaluates pipelines, runs the built-in functions
// and each action's escapers.

#include <optional>
#include <string>

#include "tmpl/analyse.hpp"
#include "tmpl/error.hpp"
#include "tmpl/value.hpp"

namespace tmpl {

// Calls nested deeper than this at run time are an error, so a recursive
// template cannot exhaust the stack.
constexpr int kMaxCallDepth = 1000;

// Appends `copy` rendered with dot = `data` to `out`, or gives the error (then
// `out` is partial). Reads only immutable plans, so many threads may render at
// once.
std::optional<Error> render(const AnalysedCopy& copy, const Value& data, std::string& out);

}  // namespace tmpl
