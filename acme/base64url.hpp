#pragma once
// base64url without padding (RFC 4648 section 5), as JOSE and ACME write binary values.

#include <optional>
#include <string>
#include <string_view>

namespace acme {

// `bytes` in base64url, without "=" padding.
std::string base64url(std::string_view bytes);

// The bytes `text` encodes; nothing when it holds a character outside the alphabet, padding, or a length
// no encoding has.
std::optional<std::string> fromBase64url(std::string_view text);

}  // namespace acme
