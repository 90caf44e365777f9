#pragma once
// HTTP dates (Date, Last-Modified, If-Modified-Since): always UTC, written in IMF-fixdate form.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// `t` as an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT". Thread-safe; independent of the locale and time
// zone.
std::string formatHttpDate(std::time_t t);

// The time an HTTP date names, in any of its three forms: IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37
// GMT", two-digit years 69-99 taken as 19xx, 00-68 as 20xx) and asctime ("Sun Nov  6 08:49:37 1994"). Blanks
// around the text are ignored; nothing else is lenient. Empty for anything that isn't a valid date of these
// forms. Thread-safe; independent of the locale and time zone.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace web
