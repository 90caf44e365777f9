#pragma once
// UTF-8 encoding of code points decoded from escapes: string literal escapes, character references, CSS
// escapes.

#include <cstdint>
#include <string>

namespace tmpl {

// Appends the UTF-8 form of `cp`; surrogates and values past U+10FFFF, which are no characters, become
// U+FFFD. NUL is written as it is: the languages that replace it (HTML references, CSS escapes) do so
// themselves.
void appendUtf8(std::uint32_t cp, std::string& out);

}  // namespace tmpl
