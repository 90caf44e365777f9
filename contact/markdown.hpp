#pragma once
// Escaping of visitor values for the chat message's Markdown.

#include <string>
#include <string_view>

namespace contact {

// "N/A" for an empty text; otherwise the text with a backslash put before each of * _ ` [ ] ( ) ~ > # + - = |
// { } . ! Every other byte, the backslash and the bytes of multi-byte UTF-8 characters included, is kept as
// it is.
std::string escapeMarkdown(std::string_view text);

// Whether escapeMarkdown puts a backslash before `c`.
bool isMarkdownSpecial(char c) noexcept;

}  // namespace contact
