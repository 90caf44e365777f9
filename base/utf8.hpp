#pragma once
// Cleaning of text that should be UTF-8 but may not be, before it goes into JSON.

#include <string>
#include <string_view>

namespace base {

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD, one per byte:
// a cut-off sequence of two bytes gives two replacement characters. Overlong forms, surrogates
// (U+D800-U+DFFF) and code points above U+10FFFF are not well-formed.
std::string cleanUtf8(std::string_view text);

}  // namespace base
