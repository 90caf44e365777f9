#pragma once
// The syntax of a Host field value (RFC 9110 §7.2: uri-host [":" port], with uri-host from RFC 3986
// §3.2.2: an IP literal in brackets, an IPv4 address or a registered name).

#include <string_view>

namespace web {

// Whether `value` is host [":" port]. An empty value is valid (a registered name may be empty).
bool isValidHostValue(std::string_view value) noexcept;

}  // namespace web
