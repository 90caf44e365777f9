#include "web/files/conditional.hpp"

#include "base/ascii.hpp"
#include "web/http/http_date.hpp"

namespace web {

namespace {

enum class Condition { Absent, Holds, Fails };

// A header that is missing or empty counts as not sent.
std::optional<std::string_view> field(const Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = base::ascii::trimOws(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// True when one element of the comma-separated list `value` is "*". With no entity tags of our own, "*" is
// the only element that can match the existing file.
bool listHasStar(std::string_view value) noexcept {
  while (true) {
    std::size_t comma = value.find(',');
    if (base::ascii::trimOws(value.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    value = value.substr(comma + 1);
  }
}

bool isGetOrHead(std::string_view method) noexcept { return method == "GET" || method == "HEAD"; }

Condition ifMatch(const Headers& headers) {
  auto value = field(headers, "If-Match");
  if (!value) return Condition::Absent;
  return listHasStar(*value) ? Condition::Holds : Condition::Fails;
}

Condition ifUnmodifiedSince(const Headers& headers, std::optional<std::time_t> lastModified) {
  auto value = field(headers, "If-Unmodified-Since");
  if (!value || !lastModified) return Condition::Absent;
  auto date = parseHttpDate(*value);
  if (!date) return Condition::Absent;  // an invalid date is ignored
  return *lastModified <= *date ? Condition::Holds : Condition::Fails;
}

Condition ifNoneMatch(const Headers& headers) {
  auto value = field(headers, "If-None-Match");
  if (!value) return Condition::Absent;
  return listHasStar(*value) ? Condition::Fails : Condition::Holds;
}

Condition ifModifiedSince(std::string_view method, const Headers& headers,
                          std::optional<std::time_t> lastModified) {
  if (!isGetOrHead(method)) return Condition::Absent;
  auto value = field(headers, "If-Modified-Since");
  if (!value || !lastModified) return Condition::Absent;
  auto date = parseHttpDate(*value);
  if (!date) return Condition::Absent;
  return *lastModified > *date ? Condition::Holds : Condition::Fails;
}

// If-Range names either an entity tag, which never matches ours, or a date that must equal the file's.
bool ifRangeHolds(const Headers& headers, std::optional<std::time_t> lastModified) {
  auto value = field(headers, "If-Range");
  if (!value) return true;
  if (value->front() == '"' || value->starts_with("W/")) return false;
  if (!lastModified) return false;
  auto date = parseHttpDate(*value);
  return date && *date == *lastModified;
}

}  // namespace

PreconditionResult evaluatePreconditions(std::string_view method, const Headers& headers,
                                         std::optional<std::time_t> lastModified) {
  using Outcome = PreconditionResult::Outcome;
  PreconditionResult result;

  Condition match = ifMatch(headers);
  if (match == Condition::Absent) match = ifUnmodifiedSince(headers, lastModified);
  if (match == Condition::Fails) {
    result.outcome = Outcome::PreconditionFailed;
    return result;
  }

  Condition noneMatch = ifNoneMatch(headers);
  if (noneMatch == Condition::Fails) {
    result.outcome = isGetOrHead(method) ? Outcome::NotModified : Outcome::PreconditionFailed;
    return result;
  }
  if (noneMatch == Condition::Absent && ifModifiedSince(method, headers, lastModified) == Condition::Fails) {
    result.outcome = Outcome::NotModified;
    return result;
  }

  result.honourRange = isGetOrHead(method) && field(headers, "Range") && ifRangeHolds(headers, lastModified);
  return result;
}

}  // namespace web
