#pragma once
// Undoing the percent-escapes of URL paths and of query or form text.

#include <expected>
#include <string>
#include <string_view>

namespace web {

enum class PlusSign { plus, space };

// `text` with every "%XY" (two hex digits) replaced by that byte; with PlusSign::space a "+" becomes a space,
// as in a query or form. Fails with `invalid URL escape "%zz"` for a "%" not followed by two hex digits.
std::expected<std::string, std::string> percentDecode(std::string_view text, PlusSign plus = PlusSign::plus);

// The same, written over `out`, whose storage is kept for the next use; after a failure `out` holds a part.
std::expected<void, std::string> percentDecodeInto(std::string_view text, std::string& out,
                                                   PlusSign plus = PlusSign::plus);

}  // namespace web
