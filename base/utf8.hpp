#pragma once
// UTF-8: the length of a well-formed sequence, cleaning text that should be UTF-8 but may not be, and
// encoding a code point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD, one per byte:
// a cut-off sequence of two bytes gives two replacement characters. Overlong forms, surrogates
// (U+D800-U+DFFF) and code points above U+10FFFF are not well-formed.
std::string cleanUtf8(std::string_view text);

// The length of the well-formed sequence at the front of `text`, or 0 when it is empty or its first byte
// starts none.
std::size_t utf8SequenceLength(std::string_view text) noexcept;

// Appends the UTF-8 form of `cp`; surrogates and values past U+10FFFF, which are no characters, become
// U+FFFD. NUL is written as it is: the languages that replace it (HTML references, CSS escapes) do so
// themselves.
void appendUtf8(std::uint32_t cp, std::string& out);

}  // namespace base
