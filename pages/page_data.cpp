/*
 * Lets templates read the C++ page records by name: each table pairs a field name with a function
 * that fetches that member through an untyped pointer. The member is a template argument, so an
 * accessor is a plain function with no state of its own. Nested records and links go through
 * record() again, which is how a template gets from a PageData to its Config, form and navigation.
 * The tables are built on first use and are constant from then on.
 */
#include "pages/page_data.hpp"

namespace tmpl {

namespace {

// Accessors for one record type T: a text, an integer or a nested record member.
template <class T, std::string T::*Member>
Value textField(const void* object) {
  // The cast from void is unchecked: `object` must really point to a T, so an accessor belongs
  // only in the table of the type it names.
  return Value::text(static_cast<const T*>(object)->*Member);
}

// The member must be exactly std::int64_t; a pointer to an int member doesn't convert and fails to
// compile.
template <class T, std::int64_t T::*Member>
Value integerField(const void* object) {
  return Value::integer(static_cast<const T*>(object)->*Member);
}

template <class T, class R, R T::*Member>
Value recordField(const void* object) {
  return record(static_cast<const T*>(object)->*Member);
}

template <class T, bool T::*Member>
Value booleanField(const void* object) {
  return Value::boolean(static_cast<const T*>(object)->*Member);
}

// A link to a record that may be absent: nil then, so that `with` and `if` skip it.
template <class T, class R, const R* T::*Member>
Value optionalRecordField(const void* object) {
  const R* target = static_cast<const T*>(object)->*Member;
  // The last link of a chain has a null Next, so a template calling itself on `Next` under `with`
  // ends there.
  return target ? record(*target) : Value::nil();
}

}  // namespace

template <>
const RecordType& recordType<Config>() {
  // A function-local static is initialised once even when several threads render first at the same
  // moment. Port and the two birth dates are texts as configured; the ages in numbers are fields
  // of PageData.
  static const RecordType type{"Config",
                               {
                                   {"CompanyName", textField<Config, &Config::CompanyName>, false},
                                   {"KVK", textField<Config, &Config::KVK>, false},
                                   {"Email", textField<Config, &Config::Email>, false},
                                   {"Phone", textField<Config, &Config::Phone>, false},
                                   {"Street", textField<Config, &Config::Street>, false},
                                   {"PostalCode", textField<Config, &Config::PostalCode>, false},
                                   {"Village", textField<Config, &Config::Village>, false},
                                   {"Domain", textField<Config, &Config::Domain>, false},
                                   {"Port", textField<Config, &Config::Port>, false},
                                   {"TelegramBotToken", textField<Config, &Config::TelegramBotToken>, false},
                                   {"TelegramChatID", textField<Config, &Config::TelegramChatID>, false},
                                   {"AboutName", textField<Config, &Config::AboutName>, false},
                                   {"BirthDate", textField<Config, &Config::BirthDate>, false},
                                   {"SonBirthDate", textField<Config, &Config::SonBirthDate>, false},
                                   {"BTWID", textField<Config, &Config::BTWID>, false},
                               }};
  return type;
}

template <>
const RecordType& recordType<ContactForm>() {
  // FormData is held by value in the page record, so before any submission these six read as empty
  // texts, not nil.
  static const RecordType type{"ContactForm",
                               {
                                   {"Name", textField<ContactForm, &ContactForm::Name>, false},
                                   {"Email", textField<ContactForm, &ContactForm::Email>, false},
                                   {"Phone", textField<ContactForm, &ContactForm::Phone>, false},
                                   {"Computer", textField<ContactForm, &ContactForm::Computer>, false},
                                   {"Service", textField<ContactForm, &ContactForm::Service>, false},
                                   {"Message", textField<ContactForm, &ContactForm::Message>, false},
                               }};
  return type;
}

template <>
const RecordType& recordType<NavLink>() {
  // Next leads back to this same type. The table stores just the accessor's address, and record()
  // runs when a template reads the field, so building the table doesn't re-enter its own
  // initialisation.
  static const RecordType type{"NavLink",
                               {
                                   {"Path", textField<NavLink, &NavLink::Path>, false},
                                   {"Label", textField<NavLink, &NavLink::Label>, false},
                                   {"Current", booleanField<NavLink, &NavLink::Current>, false},
                                   {"Next", optionalRecordField<NavLink, NavLink, &NavLink::Next>, false},
                               }};
  return type;
}

template <>
const RecordType& recordType<PageData>() {
  // The strings are the names templates use, independent of the C++ members: "Config" reads
  // `config`. Its entry alone is marked true, as the embedded record whose fields are also reached
  // from the top: `Phone` finds config.Phone, while `AboutName` finds the page's own entry, empty
  // outside the about page.
  static const RecordType type{
      "PageData",
      {
          {"Config", recordField<PageData, Config, &PageData::config>, true},
          {"Title", textField<PageData, &PageData::Title>, false},
          {"CurrentPage", textField<PageData, &PageData::CurrentPage>, false},
          {"CurrentYear", integerField<PageData, &PageData::CurrentYear>, false},
          {"ErrorMessage", textField<PageData, &PageData::ErrorMessage>, false},
          {"SuccessMessage", textField<PageData, &PageData::SuccessMessage>, false},
          {"FormData", recordField<PageData, ContactForm, &PageData::FormData>, false},
          {"AboutName", textField<PageData, &PageData::AboutName>, false},
          {"AgeYears", integerField<PageData, &PageData::AgeYears>, false},
          {"SonAgeYears", integerField<PageData, &PageData::SonAgeYears>, false},
          {"CanonicalPath", textField<PageData, &PageData::CanonicalPath>, false},
          {"PhoneDial", textField<PageData, &PageData::PhoneDial>, false},
          {"Nav", optionalRecordField<PageData, NavLink, &PageData::Nav>, false},
      }};
  return type;
}

}  // namespace tmpl
