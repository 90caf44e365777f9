#pragma once
// Calendar dates: the strict YYYY-MM-DD form, the local date of a moment, and ages in whole years.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pages {

struct CalendarDate {
  std::int64_t Year = 0;
  int Month = 0;  // 1 to 12
  int Day = 0;    // 1 to the length of the month

  bool operator==(const CalendarDate&) const = default;
};

// The date written as exactly four digits, "-", two digits, "-", two digits and nothing else, when it names a
// day that exists (month 1 to 12, day within that month of that year); read with no time zone.
std::optional<CalendarDate> parseDate(std::string_view text);

// The calendar date of `when` in the server's local time zone. Thread-safe.
CalendarDate localDate(std::chrono::system_clock::time_point when);

// Whole years from `birth` to `today`: one more on the birthday itself (a 29 February birthday counts from
// 1 March in other years), negative when `birth` lies after `today`.
std::int64_t ageInYears(CalendarDate birth, CalendarDate today);

}  // namespace pages
