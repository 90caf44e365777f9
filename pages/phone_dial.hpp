#pragma once
// The phone number as a tel: link dials it: digits only, in international form, since a number written for
// people ("06 41 27 83 90", "+31 (0)6-4127 8390") would need percent-escapes in the link.

#include <string>
#include <string_view>

namespace pages {

// `phone` as "+" and its digits: a "+" or "00" in front starts the country code, a single "0" in front is a
// Dutch trunk prefix (replaced by +31), and a "(0)" after the country code is dropped. Spaces, dashes, dots
// and brackets are left out. Digits without any of those prefixes stay as they are; no digits give "".
std::string dialNumber(std::string_view phone);

}  // namespace pages
