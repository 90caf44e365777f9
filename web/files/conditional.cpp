#include "web/files/conditional.hpp"

#include "base/ascii.hpp"
#include "web/http/http_date.hpp"
#include "web/http/list_elements.hpp"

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

// An entity tag at the start of `text`: [ "W/" ] DQUOTE *etagc DQUOTE, where etagc is any visible byte but
// the quote, or obs-text.
struct ParsedTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
  std::size_t length = 0;   // bytes of `text` taken
};

std::optional<ParsedTag> parseEntityTag(std::string_view text) noexcept {
  ParsedTag tag;
  std::size_t at = 0;
  if (text.starts_with("W/")) {
    tag.weak = true;
    at = 2;
  }
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      tag.opaque = text.substr(at, i + 1 - at);
      tag.length = i + 1;
      return tag;
    }
    if (c < 0x21 || c == 0x7F) return std::nullopt;
  }
  return std::nullopt;
}

bool isGetOrHead(std::string_view method) noexcept { return method == "GET" || method == "HEAD"; }

// Whether the entity tag lists of `elements` hold one that matches `tag`, as entityTagListMatches says.
bool tagListMatches(ListElements elements, std::string_view tag, TagComparison comparison) noexcept {
  while (auto element = elements.next()) {
    // A "*" inside a list isn't the grammar's, but it can only mean "any", as alone.
    if (*element == "*") return true;
    auto parsed = parseEntityTag(*element);
    if (!parsed || parsed->length != element->size()) return false;
    if (!tag.empty() && parsed->opaque == tag && (comparison == TagComparison::weak || !parsed->weak))
      return true;
  }
  return false;
}

// Every line of a list of entity tags counts, as one list.
bool fieldMatches(const Headers& headers, std::string_view name, std::string_view tag,
                  TagComparison comparison) noexcept {
  return tagListMatches(ListElements(headers, name, QuotedCommas::kept), tag, comparison);
}

Condition ifMatch(const Headers& headers, std::string_view tag) {
  if (!hasListElements(headers, "If-Match")) return Condition::Absent;
  return fieldMatches(headers, "If-Match", tag, TagComparison::strong) ? Condition::Holds : Condition::Fails;
}

Condition ifUnmodifiedSince(const Headers& headers, std::optional<std::time_t> lastModified) {
  auto value = field(headers, "If-Unmodified-Since");
  if (!value || !lastModified) return Condition::Absent;
  auto date = parseHttpDate(*value);
  if (!date) return Condition::Absent;  // an invalid date is ignored
  return *lastModified <= *date ? Condition::Holds : Condition::Fails;
}

Condition ifNoneMatch(const Headers& headers, std::string_view tag) {
  if (!hasListElements(headers, "If-None-Match")) return Condition::Absent;
  return fieldMatches(headers, "If-None-Match", tag, TagComparison::weak) ? Condition::Fails
                                                                          : Condition::Holds;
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

// If-Range names either an entity tag, which must match ours strongly, or a date that must equal the file's.
bool ifRangeHolds(const Headers& headers, const Validators& validators) {
  auto value = field(headers, "If-Range");
  if (!value) return true;
  if (value->front() == '"' || value->starts_with("W/")) {
    auto tag = parseEntityTag(*value);
    return tag && tag->length == value->size() && !tag->weak && !validators.entityTag.empty() &&
           tag->opaque == validators.entityTag;
  }
  if (!validators.lastModified) return false;
  auto date = parseHttpDate(*value);
  return date && *date == *validators.lastModified;
}

// Whether any field could be a precondition or a range ("If-..." or "Range"): most requests send none, and
// one pass over their fields settles that instead of a search for each name.
bool namesAnyCondition(const Headers& headers) noexcept {
  for (const Headers::Field& f : headers.fields()) {
    const std::string_view name = f.name;
    if (name.size() > 3 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'f' && name[2] == '-') return true;
    if (equalsIgnoreCase(name, "Range")) return true;
  }
  return false;
}

}  // namespace

bool entityTagListMatches(std::string_view list, std::string_view tag, TagComparison comparison) noexcept {
  return tagListMatches(ListElements(list, QuotedCommas::kept), tag, comparison);
}

PreconditionResult evaluatePreconditions(std::string_view method, const Headers& headers,
                                         const Validators& validators) {
  using Outcome = PreconditionResult::Outcome;
  PreconditionResult result;
  if (!namesAnyCondition(headers)) return result;

  // 1 and 2: If-Match, or If-Unmodified-Since when there is no If-Match.
  Condition match = ifMatch(headers, validators.entityTag);
  if (match == Condition::Absent) match = ifUnmodifiedSince(headers, validators.lastModified);
  if (match == Condition::Fails) {
    result.outcome = Outcome::PreconditionFailed;
    return result;
  }

  // 3 and 4: If-None-Match, or If-Modified-Since when there is no If-None-Match.
  Condition noneMatch = ifNoneMatch(headers, validators.entityTag);
  if (noneMatch == Condition::Fails) {
    result.outcome = isGetOrHead(method) ? Outcome::NotModified : Outcome::PreconditionFailed;
    return result;
  }
  if (noneMatch == Condition::Absent &&
      ifModifiedSince(method, headers, validators.lastModified) == Condition::Fails) {
    result.outcome = Outcome::NotModified;
    return result;
  }

  // 5: If-Range decides whether a Range is honoured.
  result.honourRange = isGetOrHead(method) && field(headers, "Range") && ifRangeHolds(headers, validators);
  return result;
}

}  // namespace web
