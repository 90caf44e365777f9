#pragma once
// Trimming of white space: the ASCII space, tab, line feed, vertical tab, form feed and carriage return, and
// the Unicode white-space characters U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 in their UTF-8 form. Bytes that are not valid UTF-8 are never white space.

#include <string_view>

namespace base {

// `text` without the white space at either end; the middle is left alone.
std::string_view trimSpace(std::string_view text) noexcept;

}  // namespace base
