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

// A link of the main navigation as one page shows it. A page's links form a chain, which a template walks by
// calling itself on `Next` (the template language has no loops). The links belong to the site's outline
// (pages/site_outline.hpp), built once, and are never changed.
struct NavLink {
  std::string Path;
  std::string Label;
  bool Current = false;  // the link to the page that shows it
  const NavLink* Next = nullptr;
};

// One page's data, built per request. Templates reach the fields of the embedded `config` by name at the top
// (and the whole record as `Config`); the record's own `AboutName` hides the `Config`'s.
struct PageData {
  Config config;  // embedded: a copy of the server's settings
  std::string Title;
  std::string CurrentPage;  // the page's key in the site's table: "home", "contact", "about" or "privacy"
  std::int64_t CurrentYear = 0;
  std::string ErrorMessage;
  std::string SuccessMessage;
  ContactForm FormData;
  std::string AboutName;  // filled on the about page only
  std::int64_t AgeYears = 0;
  std::int64_t SonAgeYears = 0;
  // The page's own path after the site root's "/" ("" for the home page, "over-mij"), for its canonical
  // link: a template writes the "/" itself, as a value can't follow the domain's directly.
  std::string CanonicalPath;
  std::string PhoneDial;         // the settings' phone number as a tel: link dials it ("+31612345678")
  const NavLink* Nav = nullptr;  // the first link of the main navigation as this page shows it; none: null

  // Every field counts: the rendering of a page depends on nothing but its template set and this record
  // (`Nav` by identity: a page's links are built once, so equal pages share them).
  bool operator==(const PageData&) const = default;
};

namespace tmpl {
// The field tables that let templates read these records by name.
template <>
const RecordType& recordType<Config>();
template <>
const RecordType& recordType<ContactForm>();
template <>
const RecordType& recordType<NavLink>();
template <>
const RecordType& recordType<PageData>();
}  // namespace tmpl
