#pragma once
// Media types as written in a Content-Type header: type "/" subtype, then parameters.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct MediaType {
  std::string essence;                                          // "type/subtype", lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case, values unquoted, in order
};

// Parses `text` by the HTTP grammar: type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ]
// ), with blanks around the whole ignored. Fails with a short "mime: ..." message for anything else.
std::expected<MediaType, std::string> parseMediaType(std::string_view text);

}  // namespace web
