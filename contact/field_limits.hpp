#pragma once
// How long each field of the contact form may be: the page's maxlength and the server's check give the same
// numbers, so a visitor never types more than the server takes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pages/page_data.hpp"

namespace contact {

// Names, phone numbers, a computer's description and a service fit in far less; anything longer is noise.
inline constexpr std::size_t kMaxShortFieldCharacters = 200;
// The longest e-mail address a mail server takes: 64 before the "@", 255 after it.
inline constexpr std::size_t kMaxEmailCharacters = 320;
// Room for a thorough question; split into at most three chat messages.
inline constexpr std::size_t kMaxMessageCharacters = 10'000;

struct FieldLimit {
  std::string_view field;  // the form's field name, as the log names it
  std::string ContactForm::*value;
  std::size_t characters;
};

// Every field of the form with its limit, in the form's order.
inline constexpr FieldLimit kFieldLimits[] = {
    {"name", &ContactForm::Name, kMaxShortFieldCharacters},
    {"email", &ContactForm::Email, kMaxEmailCharacters},
    {"phone", &ContactForm::Phone, kMaxShortFieldCharacters},
    {"computer", &ContactForm::Computer, kMaxShortFieldCharacters},
    {"service", &ContactForm::Service, kMaxShortFieldCharacters},
    {"message", &ContactForm::Message, kMaxMessageCharacters},
};

// The bytes a character of the form can take in a URL-encoded body at worst: four bytes of UTF-8, each
// percent-encoded as three.
inline constexpr std::size_t kMaxEncodedCharacterBytes = 4 * 3;
// The names of the pairs with their "=" and "&", with room to spare.
inline constexpr std::size_t kFormFieldNamesBytes = 1024;

// The longest body a form within these limits takes: the four short fields and the hidden one (given a
// short field's length), the e-mail address and the message, each character at its worst, and the pairs'
// names. About 134 KiB; a larger body is no submission of this form and gets the parse-error outcome.
inline constexpr std::size_t kMaxContactBodyBytes =
    (5 * kMaxShortFieldCharacters + kMaxEmailCharacters + kMaxMessageCharacters) * kMaxEncodedCharacterBytes +
    kFormFieldNamesBytes;

// How many characters `value` holds as the page's maxlength counts them: code points (each byte of a broken
// sequence counts as one), and a CR LF pair as one line break, as a browser sends a text area's line breaks.
// Never fewer than a browser counts (in UTF-16 units), so what the page lets through passes here too.
std::size_t formCharacters(std::string_view value) noexcept;

// The first field of `form` longer than its limit, if any.
std::optional<FieldLimit> firstFieldOverLimit(const ContactForm& form) noexcept;

}  // namespace contact
