/*
 * Measures form values in characters rather than bytes and finds the first field that exceeds its
 * entry in kFieldLimits.
 */
#include "contact/field_limits.hpp"

namespace contact {
namespace {

bool continues(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes a lead byte announces (1 for an ASCII byte or one that leads nothing).
std::size_t announced(char lead) noexcept {
  auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0 && byte < 0xF8) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::size_t formCharacters(std::string_view value) noexcept {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < value.size(); ++characters) {
    if (value[at] == '\r' && at + 1 < value.size() && value[at + 1] == '\n') {
      at += 2;
      continue;
    }
    std::size_t end = at + 1;
    // Stops at the first byte that isn't a continuation, so a cut-off sequence can't swallow the
    // next character: "é" (C3 A9) is one step of two bytes, a C3 before "a" one step of one byte.
    for (std::size_t length = announced(value[at]);
         end < value.size() && end < at + length && continues(value[end]);)
      ++end;
    at = end;
  }
  return characters;
}

std::optional<FieldLimit> firstFieldOverLimit(const ContactForm& form) noexcept {
  // A value exactly at its limit passes: a name of 200 characters is accepted, one of 201 is
  // returned.
  for (const FieldLimit& limit : kFieldLimits)
    if (formCharacters(form.*limit.value) > limit.characters) return limit;
  return std::nullopt;
}

}  // namespace contact
