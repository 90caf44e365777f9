#pragma once
// Header fields that many answers carry unchanged (a site's policies), kept once together with the text they
// have on the wire, so that an answer carrying them costs one copy of that text rather than a field list of
// its own to build, check and free.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http/headers.hpp"

namespace web {

class SharedFields {
 public:
  // `fields` and their wire text: "Name: value\r\n" each, a CR, LF or NUL sent as a space, the framing
  // fields the connection owns (Connection, Content-Length, Transfer-Encoding) left out.
  explicit SharedFields(Headers fields);

  const Headers& fields() const noexcept { return fields_; }
  // Whether one of them is named `name`. Asked for each own field of every answer, so the lengths of the
  // names answer most askings before any name is compared.
  bool names(std::string_view name) const noexcept {
    return ((nameLengths_ >> (name.size() % 64)) & 1) != 0 && fields_.has(name);
  }
  std::string_view wire() const noexcept { return wire_; }
  // Whether one of them is a Date field (then the connection adds none).
  bool hasDate() const noexcept { return hasDate_; }

 private:
  Headers fields_;
  std::string wire_;
  std::uint64_t nameLengths_ = 0;  // bit n: a name whose length is n modulo 64
  bool hasDate_ = false;
};

}  // namespace web
