/*
 * Turns a time into an IMF-fixdate and reads the three HTTP date forms back. Reading has two
 * stages: a scanner walks the text from left to right and fills plain numeric fields, then these
 * are checked against the calendar and the clock and turned into seconds since the epoch. The
 * forms are tried one after the other, each with a new scanner over the same text. Names come from
 * constant English tables and nothing is kept between calls, so neither locale nor other threads
 * can affect a result.
 */
#include "web/http/http_date.hpp"

#include <array>
#include <chrono>

#include "base/ascii.hpp"

namespace web {

namespace {

using namespace std::string_view_literals;

// Sunday must stay first: formatHttpDate indexes this table with weekday::c_encoding(), which
// counts from Sunday as 0.
constexpr std::array kShortDays = {"Sun"sv, "Mon"sv, "Tue"sv, "Wed"sv, "Thu"sv, "Fri"sv, "Sat"sv};
constexpr std::array kLongDays = {"Sunday"sv,   "Monday"sv, "Tuesday"sv, "Wednesday"sv,
                                  "Thursday"sv, "Friday"sv, "Saturday"sv};
constexpr std::array kMonths = {"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                                "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};

// Pads with zeros to at least `width` digits and never cuts a longer number. The sign goes first
// and isn't counted: 6 with width 2 gives "06", -5 with width 4 gives "-0005".
void appendDigits(std::string& out, long long value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  std::array<char, 24> digits{};
  int n = 0;
  // Runs at least once so that 0 still yields a digit. Digits come out lowest first, hence the
  // reversed copy at the end.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// Reads the text left to right; every step fails once one has failed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && rest_.empty(); }

  void literal(std::string_view s) {
    if (ok_ && rest_.starts_with(s))
      rest_.remove_prefix(s.size());
    else
      ok_ = false;
  }

  // Exactly `count` decimal digits.
  int number(std::size_t count) {
    int value = 0;
    if (!ok_ || rest_.size() < count) return fail();
    for (std::size_t i = 0; i < count; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return fail();
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // One of `names`, by its index.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok_) return -1;
    // The first match is the only possible one, as no name in these tables begins another.
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.starts_with(names[i])) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return fail();
  }

  // A day of the month written as two digits or as a space and one digit.
  int paddedDay() {
    if (ok_ && rest_.starts_with(' ')) {
      rest_.remove_prefix(1);
      return number(1);
    }
    return number(2);
  }

 private:
  // The -1 is a filler: the scans go on storing results after a failure, and their closing atEnd()
  // check discards them.
  int fail() {
    ok_ = false;
    return -1;
  }
  std::string_view rest_;
  bool ok_ = true;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void timeOfDay(Scanner& s, Fields& f) {
  f.hour = s.number(2);
  s.literal(":");
  f.minute = s.number(2);
  s.literal(":");
  f.second = s.number(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> scanImfFixdate(std::string_view text) {
  Scanner s(text);
  Fields f;
  s.name(kShortDays);
  s.literal(", ");
  f.day = s.number(2);
  s.literal(" ");
  f.month = s.name(kMonths) + 1;
  s.literal(" ");
  f.year = s.number(4);
  s.literal(" ");
  timeOfDay(s, f);
  s.literal(" GMT");
  if (!s.atEnd()) return std::nullopt;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> scanRfc850(std::string_view text) {
  Scanner s(text);
  Fields f;
  s.name(kLongDays);
  s.literal(", ");
  f.day = s.number(2);
  s.literal("-");
  f.month = s.name(kMonths) + 1;
  s.literal("-");
  // 94 becomes 1994 and 68 becomes 2068. A failed read gives -1 and so 1999, which atEnd() then
  // rejects.
  const int shortYear = s.number(2);
  // The usual two-digit-year window, fixed so that a date means the same whenever it is read.
  f.year = shortYear + (shortYear >= 69 ? 1900 : 2000);
  s.literal(" ");
  timeOfDay(s, f);
  s.literal(" GMT");
  if (!s.atEnd()) return std::nullopt;
  return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> scanAsctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  s.name(kShortDays);
  s.literal(" ");
  f.month = s.name(kMonths) + 1;
  s.literal(" ");
  f.day = s.paddedDay();
  s.literal(" ");
  timeOfDay(s, f);
  s.literal(" ");
  f.year = s.number(4);
  if (!s.atEnd()) return std::nullopt;
  return f;
}

std::optional<std::time_t> toTime(const Fields& f) {
  using namespace std::chrono;
  // The scan checks digits, not ranges, so a day 00 or a 30 Feb gets this far and is refused by
  // ok().
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // Second 60 is a leap second, which the grammar allows.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // Second 60 carries over: 23:59:60 becomes 00:00:00 of the next day.
  const auto at = sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  // Rounds down, not towards zero, so that times before 1970 work: -1 gives 31 Dec 1969 and leaves
  // 86399 seconds, 23:59:59.
  const sys_days date = floor<days>(at);
  const year_month_day ymd{date};
  const hh_mm_ss time{at - date};

  std::string out;
  // The length of the result with a four-digit year.
  out.reserve(29);
  out.append(kShortDays[weekday{date}.c_encoding()]);
  out.append(", ");
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back(' ');
  out.append(kMonths[static_cast<unsigned>(ymd.month()) - 1]);
  out.push_back(' ');
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out.push_back(' ');
  appendDigits(out, time.hours().count(), 2);
  out.push_back(':');
  appendDigits(out, time.minutes().count(), 2);
  out.push_back(':');
  appendDigits(out, time.seconds().count(), 2);
  out.append(" GMT");
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  text = base::ascii::trimOws(text);
  std::optional<Fields> fields = scanImfFixdate(text);
  // A long day name fails the first scan early: "Sun" matches the start of "Sunday, ", but "day, "
  // is not the ", " expected next.
  if (!fields) fields = scanRfc850(text);
  if (!fields) fields = scanAsctime(text);
  if (!fields) return std::nullopt;
  return toTime(*fields);
}

}  // namespace web
