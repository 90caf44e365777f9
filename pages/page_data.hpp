#pragma once
// The record every page template receives, and the submitted contact form inside it.

#include <cstdint>
#include <string>

#include "config.hpp"
#include "tmpl/value.hpp"

// The six values of a contact-form submission, trimmed; empty when not given.
struct ContactForm {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Computer;
  std::string Service;
  std::string Message;

  bool operator==(const ContactForm&) const = default;
};

// One page's data, built per request. Templates reach the fields of the embedded `config` by name at the top
// (and the whole record as `Config`); the record's own `AboutName` hides the `Config`'s.
struct PageData {
  Config config;  // embedded: a copy of the server's settings
  std::string Title;
  std::string CurrentPage;  // "home", "contact" or "about"
  std::int64_t CurrentYear = 0;
  std::string ErrorMessage;
  std::string SuccessMessage;
  ContactForm FormData;
  std::string AboutName;  // filled on the about page only
  std::int64_t AgeYears = 0;
  std::int64_t SonAgeYears = 0;

  // Every field counts: the rendering of a page depends on nothing but its template set and this record.
  bool operator==(const PageData&) const = default;
};

namespace tmpl {
// The field tables that let templates read these records by name.
template <>
const RecordType& recordType<Config>();
template <>
const RecordType& recordType<ContactForm>();
template <>
const RecordType& recordType<PageData>();
}  // namespace tmpl
