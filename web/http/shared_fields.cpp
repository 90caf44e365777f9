/*
 * Renders the fields to wire bytes once, at construction, noting whether a Date is among them.
 */
#include "web/http/shared_fields.hpp"

#include <utility>

#include "web/http/response_head.hpp"

namespace web {

SharedFields::SharedFields(Headers fields) : fields_(std::move(fields)) {
  for (const auto& field : fields_.fields()) {
    // Lengths wrap at 64: a 70-byte name sets bit 6, as a 6-byte one does.
    nameLengths_ |= std::uint64_t{1} << (field.name.size() % 64);
    if (appendField(wire_, field.name, field.value) == FieldKind::Date) hasDate_ = true;
  }
}

}  // namespace web
