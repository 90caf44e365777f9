/*
 * Checks the date arithmetic behind the ages shown on the pages: strict parsing of a text into a
 * calendar date, whole years between two dates, and the calendar day on which an instant falls in
 * the local time zone. The first two run over tables of plain values, while the last depends on a
 * zone that a scoped guard holds for the length of the test. A failing row prints its own input.
 */
#include "pages/age.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace {

using pages::CalendarDate;

TEST(ParseDate, AcceptsOnlyTheStrictFormOfARealDay) {
  struct Case {
    std::string text;
    std::optional<CalendarDate> expected;
  };
  const std::vector<Case> cases = {
      {"1984-06-15", CalendarDate{1984, 6, 15}},
      {"2000-02-29", CalendarDate{2000, 2, 29}},  // divisible by 400: a leap year
      {"2024-12-31", CalendarDate{2024, 12, 31}},
      {"0001-01-01", CalendarDate{1, 1, 1}},
      {"1900-02-29", std::nullopt},  // divisible by 100 only: no leap day
      {"2023-02-29", std::nullopt},
      {"1984-02-30", std::nullopt},
      {"1984-04-31", std::nullopt},
      {"1984-00-10", std::nullopt},
      {"1984-13-01", std::nullopt},
      {"1984-06-00", std::nullopt},
      {"1984-6-15", std::nullopt},
      {"1984-06-5", std::nullopt},
      {"84-06-15", std::nullopt},
      {"1984-06-15 ", std::nullopt},
      {" 1984-06-15", std::nullopt},
      {"1984-06-15T10:00:00", std::nullopt},
      {"1984/06/15", std::nullopt},
      {"1984-06-1x", std::nullopt},
      {"+984-06-15", std::nullopt},
      {"", std::nullopt},
  };
  // The quotes in the message make the rows with a leading or trailing space, and the empty one,
  // recognisable when they fail.
  for (const auto& c : cases) EXPECT_EQ(pages::parseDate(c.text), c.expected) << '"' << c.text << '"';
}

TEST(AgeInYears, GoesUpOnTheBirthdayAndIsNegativeBeforeBirth) {
  struct Case {
    CalendarDate birth;
    CalendarDate today;
    std::int64_t expected;
  };
  // The expected age is the year difference, less one while today's month and day come before
  // those of the birth. So 14 June 2026 gives 2026 - 1984 - 1 = 41, 1 September of the same year
  // gives 0 - 1 = -1, and 1 January 2030 gives 2026 - 2030 = -4 with nothing taken off.
  const std::vector<Case> cases = {
      {{1984, 6, 15}, {2026, 6, 15}, 42},  // birthday today
      {{1984, 6, 15}, {2026, 6, 14}, 41},  // birthday tomorrow
      {{1984, 6, 15}, {2026, 5, 31}, 41},  // earlier month
      {{1984, 6, 15}, {2026, 7, 1}, 42},   // later month
      {{2000, 2, 29}, {2027, 2, 28}, 26},  // no 29 February this year: not yet
      {{2000, 2, 29}, {2027, 3, 1}, 27},   // ... it goes up on 1 March
      {{2000, 2, 29}, {2028, 2, 29}, 28},  // leap year: on the day itself
      {{2026, 9, 1}, {2026, 6, 15}, -1},   // later this year
      {{2030, 1, 1}, {2026, 6, 15}, -4},   // a future year
      {{2026, 6, 15}, {2026, 6, 15}, 0},   // born today
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages::ageInYears(c.birth, c.today), c.expected)
        << c.birth.Year << '-' << c.birth.Month << '-' << c.birth.Day << " on " << c.today.Year << '-'
        << c.today.Month << '-' << c.today.Day;
  }
}

TEST(LocalDate, FollowsTheServersTimeZone) {
  // The zone has to be in force before the first conversion, and stays so until the test ends.
  pagestest::ScopedTimeZone zone("Europe/Amsterdam");
  // Winter time is UTC+1, so 23:30 becomes 00:30 on the next day and of the next year, while 22:30
  // becomes 23:30 on the same day.
  EXPECT_EQ(pages::localDate(pagestest::utc(2026, 12, 31, 23, 30)), (CalendarDate{2027, 1, 1}));
  EXPECT_EQ(pages::localDate(pagestest::utc(2026, 12, 31, 22, 30)), (CalendarDate{2026, 12, 31}));
  // With UTC+2 this is 00:30 on 2 July; the winter offset would leave it at 23:30 on 1 July, so
  // the row tells the two offsets apart.
  EXPECT_EQ(pages::localDate(pagestest::utc(2026, 7, 1, 22, 30)), (CalendarDate{2026, 7, 2}));  // summer time
}

}  // namespace
