/*
 * Turns the text of CA answers into checked values. Each body goes through a JSON parse that
 * doesn't throw, then small readers pick out strings, URLs and problem documents, and the first
 * required part that is missing or malformed ends the parse with a message. Text meant for a log
 * line is shortened and stripped of control characters on the way in. Dates in both formats meet
 * in one calendar check, which keeps them inside the range of the clock. Nothing is shared between
 * calls.
 */
#include "acme/ca_messages.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <tuple>

#include "acme/limits.hpp"

namespace acme {
namespace {

using nlohmann::json;

// A detail longer than this is cut: it goes into one log line.
constexpr std::size_t kMaxDetail = 500;
// Subproblems kept of one problem: one per name, and a log line holds only so many.
constexpr std::size_t kMaxSubproblems = 20;
// ACME's own error types all start so.
constexpr std::string_view kAcmeErrorPrefix = "urn:ietf:params:acme:error:";

// Malformed input gives a discarded value instead of an exception. is_object() is false for it, so
// the callers' one check covers both bad JSON and JSON of another kind.
json parseJson(std::string_view body) { return json::parse(body.begin(), body.end(), nullptr, false); }

// A missing key and a value that isn't a string both come back as "", so a caller can't tell them
// from a string that is really empty. The type check comes first because get would throw on
// another type.
std::string text(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The limit counts bytes. The cast matters where char is signed: bytes of UTF-8 text from 0x80 up
// would be negative there and be blanked as control characters.
std::string cut(std::string value, std::size_t most) {
  if (value.size() > most) value.resize(most);
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // one log line, whatever the CA wrote
  return value;
}

// Serves whole bodies and the "error" member inside an order or a challenge. Only "type" is
// required; a missing detail becomes "".
std::optional<Problem> problemOf(const json& document) {
  if (!document.is_object()) return std::nullopt;
  auto type = document.find("type");
  if (type == document.end() || !type->is_string()) return std::nullopt;
  Problem problem{cut(type->get<std::string>(), kMaxDetail), cut(text(document, "detail"), kMaxDetail), {}};
  auto subproblems = document.find("subproblems");
  if (subproblems != document.end() && subproblems->is_array()) {
    for (const json& sub : *subproblems) {
      // Counts the entries kept, so entries that aren't objects are skipped without using up the
      // limit.
      if (problem.subproblems.size() >= kMaxSubproblems) break;
      if (!sub.is_object()) continue;
      std::string name;
      if (auto identifier = sub.find("identifier"); identifier != sub.end() && identifier->is_object())
        name = text(*identifier, "value");
      std::string subType = text(sub, "type");
      if (subType.starts_with(kAcmeErrorPrefix)) subType.erase(0, kAcmeErrorPrefix.size());
      // Gives for example "a.example: dns: no record". A missing part stays empty but keeps its
      // separators, and the cut applies to the joined line, not to each part.
      problem.subproblems.push_back(cut(name + ": " + subType + ": " + text(sub, "detail"), kMaxDetail));
    }
  }
  return problem;
}

// `key` in double quotes; built by appending, as "\"" + std::string makes g++ 12 warn falsely (-Wrestrict).
std::string quoted(std::string_view key) {
  std::string out = "\"";
  out += key;
  out += '"';
  return out;
}

// An absent optional key gives "", but a key that is present must hold a usable URL even when it
// is optional. The error is worded to follow "has", as in: the directory has no "newNonce".
std::expected<std::string, std::string> urlAt(const json& object, std::string_view key, bool required) {
  auto found = object.find(key);
  if (found == object.end()) {
    if (required) return std::unexpected("no " + quoted(key));
    return std::string();
  }
  if (!found->is_string() || !usableUrl(found->get_ref<const std::string&>()))
    return std::unexpected(quoted(key) + " is not a usable https URL");
  return found->get<std::string>();
}

// Reads exactly `count` digits, with no sign or space allowed. On failure `value` may hold a
// partial number, so callers must drop it. "08" at its place gives 0 * 10 + 0 = 0, then 0 * 10 + 8
// = 8.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The years a date from the CA may name: system_clock counts nanoseconds, which end in 2262.
constexpr int kFirstYear = 1970;
// Stopping well short of 2262 also leaves room for the zone offset, which parseRfc3339 applies
// after this check.
constexpr int kLastYear = 2200;

// The fields are taken as UTC. Callers pass plain digit groups, so values such as month 13 or 31
// February arrive here and are refused by date.ok().
std::optional<SystemTime> civil(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  // The parameters hide the chrono names year, month and day, so these have to be written in full.
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (60) is read as the last second of its minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return SystemTime(sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) +
                    seconds(std::min(second, 59)));
}

// Works by fixed positions: the length check comes first and makes each index below valid. The
// weekday's three characters aren't compared with the date. Month names must match in case, and
// "Nov" at index 10 becomes month 11.
std::optional<SystemTime> parseImfFixdate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!digitsAt(text, 5, 2, day) || !digitsAt(text, 12, 4, year) || !digitsAt(text, 17, 2, hour) ||
      !digitsAt(text, 20, 2, minute) || !digitsAt(text, 23, 2, second))
    return std::nullopt;
  std::string_view monthName = text.substr(8, 3);
  for (std::size_t m = 0; m < kMonths.size(); ++m)
    if (kMonths[m] == monthName) return civil(year, static_cast<int>(m) + 1, day, hour, minute, second);
  return std::nullopt;
}

}  // namespace

// A size of 8 is the bare scheme with nothing after it. Bytes from 0x80 up are refused whether
// char is signed (negative, so below 0x20) or unsigned (above 0x7f).
bool usableUrl(std::string_view url) {
  if (url.size() > kMaxUrlLength || !url.starts_with("https://") || url.size() == 8) return false;
  for (char c : url)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::optional<Problem> parseProblem(std::string_view body) { return problemOf(parseJson(body)); }

// The prefix test must come first: substr throws when the type is shorter than the prefix. The
// rest must equal `name` in full, so a longer error name that merely begins with it doesn't match.
bool isAcmeError(const Problem& problem, std::string_view name) {
  return problem.type.starts_with(kAcmeErrorPrefix) && problem.type.substr(kAcmeErrorPrefix.size()) == name;
}

// Joins the parts as "badNonce: too old; a.example: dns: no record". A type outside ACME's own
// keeps its full URI.
std::string describe(const Problem& problem) {
  std::string type = problem.type;
  if (type.starts_with(kAcmeErrorPrefix)) type.erase(0, kAcmeErrorPrefix.size());
  std::string out = type;
  if (!problem.detail.empty()) out += ": " + problem.detail;
  for (const std::string& sub : problem.subproblems) out += "; " + sub;
  return out;
}

// Each row pairs a JSON key with the member it fills and whether it is required, so a new endpoint
// needs only a new row.
std::expected<Directory, std::string> parseDirectory(std::string_view body) {
  json document = parseJson(body);
  if (!document.is_object()) return std::unexpected("the directory is not a JSON object");
  Directory directory;
  for (auto [key, field, required] : {std::tuple{"newNonce", &Directory::newNonce, true},
                                      std::tuple{"newAccount", &Directory::newAccount, true},
                                      std::tuple{"newOrder", &Directory::newOrder, true},
                                      std::tuple{"renewalInfo", &Directory::renewalInfo, false}}) {
    auto url = urlAt(document, key, required);
    if (!url) return std::unexpected("the directory has " + url.error());
    directory.*field = std::move(*url);
  }
  return directory;
}

// The status only has to be non-empty; its value isn't compared with a list, so callers must cope
// with unknown ones. An empty list of authorizations is accepted.
std::expected<Order, std::string> parseOrder(std::string_view body) {
  json document = parseJson(body);
  if (!document.is_object()) return std::unexpected("the order is not a JSON object");
  Order order;
  order.status = text(document, "status");
  if (order.status.empty()) return std::unexpected("the order has no status");
  auto authorizations = document.find("authorizations");
  if (authorizations == document.end() || !authorizations->is_array())
    return std::unexpected("the order has no list of authorizations");
  // Checked before the loop, so an overlong list costs no copying.
  if (authorizations->size() > kMaxAuthorizations)
    return std::unexpected("the order has too many authorizations");
  for (const json& url : *authorizations) {
    if (!url.is_string() || !usableUrl(url.get_ref<const std::string&>()))
      return std::unexpected("the order names an authorization that is not a usable https URL");
    order.authorizations.push_back(url.get<std::string>());
  }
  auto finalize = urlAt(document, "finalize", true);
  if (!finalize) return std::unexpected("the order has " + finalize.error());
  order.finalize = std::move(*finalize);
  // Only a "valid" order must name its certificate. In another state a missing one gives "", while
  // one that is present is still checked.
  auto certificate = urlAt(document, "certificate", order.status == "valid");
  if (!certificate) return std::unexpected("the order has " + certificate.error());
  order.certificate = std::move(*certificate);
  // An "error" that isn't a problem document leaves the field empty and doesn't fail the order.
  if (auto error = document.find("error"); error != document.end()) order.error = problemOf(*error);
  return order;
}

namespace {

// Only the URL is required. A missing type, status or token becomes "", which lets challenge types
// without a token through.
std::expected<Challenge, std::string> challengeOf(const json& document) {
  if (!document.is_object()) return std::unexpected("a challenge is not a JSON object");
  Challenge challenge;
  challenge.type = cut(text(document, "type"), kMaxDetail);
  challenge.status = cut(text(document, "status"), kMaxDetail);
  auto url = urlAt(document, "url", true);
  if (!url) return std::unexpected("a challenge has " + url.error());
  challenge.url = std::move(*url);
  challenge.token = text(document, "token");
  // The token goes into a path and a key authorization: base64url only, and short (RFC 8555 section 8.3).
  if (challenge.token.size() > kMaxTokenLength) return std::unexpected("a challenge's token is too long");
  // isalnum is undefined for negative values, hence the cast.
  for (char c : challenge.token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
      return std::unexpected("a challenge's token is not base64url");
  if (auto error = document.find("error"); error != document.end()) challenge.error = problemOf(*error);
  return challenge;
}

}  // namespace

// The identifier may be missing and is then "".
std::expected<Authorization, std::string> parseAuthorization(std::string_view body) {
  json document = parseJson(body);
  if (!document.is_object()) return std::unexpected("the authorization is not a JSON object");
  Authorization authorization;
  authorization.status = text(document, "status");
  if (authorization.status.empty()) return std::unexpected("the authorization has no status");
  if (auto identifier = document.find("identifier"); identifier != document.end() && identifier->is_object())
    authorization.identifier = cut(text(*identifier, "value"), kMaxDetail);
  auto challenges = document.find("challenges");
  if (challenges == document.end() || !challenges->is_array())
    return std::unexpected("the authorization has no list of challenges");
  if (challenges->size() > kMaxChallenges)
    return std::unexpected("the authorization has too many challenges");
  // One malformed challenge fails the whole authorization, even if another in the list could be
  // used.
  for (const json& entry : *challenges) {
    auto challenge = challengeOf(entry);
    if (!challenge) return std::unexpected(challenge.error());
    authorization.challenges.push_back(std::move(*challenge));
  }
  return authorization;
}

std::expected<Challenge, std::string> parseChallenge(std::string_view body) {
  return challengeOf(parseJson(body));
}

std::expected<RenewalWindow, std::string> parseRenewalInfo(std::string_view body) {
  json document = parseJson(body);
  if (!document.is_object()) return std::unexpected("the renewal information is not a JSON object");
  auto window = document.find("suggestedWindow");
  if (window == document.end() || !window->is_object())
    return std::unexpected("the renewal information has no suggestedWindow");
  // A missing date reaches the parser as "", which is too short to be one, so missing and
  // malformed dates end in the same message.
  auto start = parseRfc3339(text(*window, "start"));
  auto end = parseRfc3339(text(*window, "end"));
  if (!start || !end) return std::unexpected("the suggested window's start or end is not a date");
  // A window whose start and end are equal is accepted.
  if (*end < *start) return std::unexpected("the suggested window ends before it starts");
  return RenewalWindow{*start, *end};
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, SystemTime now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // The first character picks the form, as an HTTP-date starts with a weekday's letter. "120"
  // gives 120 seconds; "12x" is refused and not tried as a date.
  if (value.front() >= '0' && value.front() <= '9') {
    for (char c : value)
      if (c < '0' || c > '9') return std::nullopt;
    // More digits than this are more than any wait that is honoured anyway.
    constexpr std::size_t kMostDigits = 12;
    // Leading zeros count as digits too. Up to 12 digits the value is returned as it stands,
    // without being held to kLongestRetryAfter.
    if (value.size() > kMostDigits)
      return std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter);
    std::int64_t seconds = 0;
    // The result needs no check: the text is all digits, and twelve of them fit an int64_t.
    std::from_chars(value.data(), value.data() + value.size(), seconds);
    return std::chrono::seconds(seconds);
  }
  auto when = parseImfFixdate(value);
  if (!when) return std::nullopt;
  if (*when <= now) return std::chrono::seconds(0);
  // Rounds up so that the wait doesn't end before the date: 1.2 seconds become 2.
  return std::chrono::ceil<std::chrono::seconds>(*when - now);
}

// Twenty characters are the 19 up to the seconds and a "Z". That minimum also covers the fixed
// positions read below.
std::optional<SystemTime> parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day) ||
      !digitsAt(text, 11, 2, hour) || !digitsAt(text, 14, 2, minute) || !digitsAt(text, 17, 2, second))
    return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = 0;
    // The first ++at steps over the point. After the loop `at` is where the zone starts, or the
    // end of the text.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) ++digits;
    if (digits == 0) return std::nullopt;  // fractions of a second are dropped
  }
  auto when = civil(year, month, day, hour, minute, second);
  if (!when) return std::nullopt;
  // `at` is at most the size, so substr can't throw. A text with no zone gives "" here and is
  // refused by the size check below, not taken as UTC.
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return when;
  int offsetHours = 0, offsetMinutes = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !digitsAt(zone, 1, 2, offsetHours) || !digitsAt(zone, 4, 2, offsetMinutes) || offsetHours > 23 ||
      offsetMinutes > 59)
    return std::nullopt;
  auto offset = std::chrono::hours(offsetHours) + std::chrono::minutes(offsetMinutes);
  // A time with a "+" zone is ahead of UTC, so its offset is taken off: 03:04:05+01:00 is 02:04:05
  // UTC.
  return zone[0] == '+' ? *when - offset : *when + offset;
}

}  // namespace acme
