/*
 * Turns fixed-form date text and clock times into calendar dates, and counts the full years
 * between two such dates. parseDate accepts only days that exist, localDate uses the process's
 * time zone, and ageInYears compares the fields without checking them.
 */
#include "pages/age.hpp"

#include <ctime>

namespace pages {

namespace {

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, since it indexes the table; parseDate tests that before it calls
  // this.
  return month == 2 && isLeapYear(year) ? 29 : kDaysInMonth[month - 1];
}

// The value of `count` decimal digits at `text[pos]`, or -1 when any of them isn't an ASCII digit.
int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<CalendarDate> parseDate(std::string_view text) {
  // The length test comes first because digitsAt and the dash tests read fixed positions without a
  // bounds check.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int year = digitsAt(text, 0, 4);
  int month = digitsAt(text, 5, 2);
  int day = digitsAt(text, 8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return CalendarDate{year, month, day};
}

CalendarDate localDate(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Fills the caller's struct, unlike localtime with its shared buffer.
  localtime_r(&seconds, &local);
  return CalendarDate{std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday};
}

std::int64_t ageInYears(CalendarDate birth, CalendarDate today) {
  std::int64_t age = today.Year - birth.Year;
  // Born 2000-06-15, one is 23 on 2024-06-14 and 24 the day after. Someone born on 29 February
  // gains the year on 1 March in common years.
  if (birth.Month > today.Month || (birth.Month == today.Month && birth.Day > today.Day)) --age;
  return age;
}

}  // namespace pages
