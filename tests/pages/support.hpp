#pragma once
// Shared pieces of the page tests: fixed moments, a time zone for one test, captured log lines, settings.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "tmpl/template_set.hpp"

namespace pagestest {

// The moment y-m-d h:min in UTC.
std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour = 12,
                                          int minute = 0);

// Sets TZ for the lifetime of the object and restores the previous value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Settings with a distinct value in every field.
Config sampleConfig();

// The set parsed from (file name, text) pairs; fails the current test when it doesn't parse.
std::shared_ptr<const tmpl::TemplateSet> parseFixture(std::vector<std::pair<std::string, std::string>> files);

}  // namespace pagestest
