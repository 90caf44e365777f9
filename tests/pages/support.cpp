/*
 * Builds fixed inputs for page tests, so expectations don't depend on the clock, the machine's
 * zone or files on disk.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace pagestest {

std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
         minutes{minute};
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  // Copied before setenv, which may invalidate the pointer from getenv. An unset TZ leaves
  // previous_ empty, so the destructor removes the variable again.
  if (const char* old = std::getenv("TZ")) previous_ = old;
  setenv("TZ", zone, 1);
  // Makes the C library reread TZ; some conversions, such as localtime_r, needn't do so
  // themselves.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    setenv("TZ", previous_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

Config sampleConfig() {
  Config c;
  c.CompanyName = "Acme Linux";
  c.KVK = "87654321";
  c.Email = "hallo@acme.example";
  c.Phone = "+31 6 11112222";
  c.Street = "Kerkstraat 7";
  c.PostalCode = "1234 AB";
  c.Village = "Ruinerwold";
  c.Domain = "acme.example";
  c.Port = ":8080";
  c.AboutName = "Piet Pieters";
  c.BirthDate = "1980-06-15";
  c.SonBirthDate = "2012-02-29";
  c.BTWID = "NL000099998B57";
  return c;
}

std::shared_ptr<const tmpl::TemplateSet> parseFixture(
    std::vector<std::pair<std::string, std::string>> files) {
  auto set = tmpl::parseSources(std::move(files));
  if (!set) {
    // Records the failure without ending the test, so a caller must check for nullptr before using
    // the set.
    ADD_FAILURE() << set.error().message;
    return nullptr;
  }
  return *set;
}

}  // namespace pagestest
