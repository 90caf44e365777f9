// Literal template text: how it moves the context, and how it is rewritten for the context it is in.
#pragma once

#include <string>
#include <string_view>

#include "tmpl/context.hpp"

namespace tmpl {

struct ScanResult {
  Context after;       // State::Error with err set when the text cannot be scanned safely
  std::string output;  // the text as it is to be written out (empty on error)
};

// The context after `text` is met in context `before`, with the rewritten text (comments dropped, a stray `<`
// in HTML text as `&lt;`, `<script`/`<!--` in script literals as `\x3C...`). Pure and thread-safe.
ScanResult contextAfterText(const Context& before, std::string_view text);

// `s` quoted for an error description ("\"/-\""), cut after 32 bytes.
std::string quoteForMessage(std::string_view s);

}  // namespace tmpl
