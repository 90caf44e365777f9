#pragma once
// UTF-8 encoding of decoded character references and escapes.

#include <cstdint>
#include <string>

namespace tmpl {

// Appends the UTF-8 form of `cp`; NUL, surrogates and values past U+10FFFF become U+FFFD.
void appendUtf8(std::uint32_t cp, std::string& out);

}  // namespace tmpl
