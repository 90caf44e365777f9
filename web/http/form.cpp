#include "web/http/form.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "web/http/media_type.hpp"
#include "web/http/url_escape.hpp"

namespace web {

namespace {

// What the scan of a form's text stops at; every other byte is passed over with one table look-up.
enum ByteClass : unsigned char { kPlainByte, kAmpersand, kSemicolon, kPercent, kEquals };

constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> classes{};
  classes['&'] = kAmpersand;
  classes[';'] = kSemicolon;
  classes['%'] = kPercent;
  classes['='] = kEquals;
  return classes;
}
constexpr std::array<ByteClass, 256> byteClasses = makeByteClasses();

// The error for the first "%" in `segment` that isn't followed by two hex digits, quoting at most three bytes
// from it, as percentDecode does; empty when every escape is well-formed.
std::string escapeError(std::string_view segment) {
  for (std::size_t i = segment.find('%'); i != std::string_view::npos; i = segment.find('%', i + 3)) {
    if (i + 2 >= segment.size() || base::ascii::hexValue(segment[i + 1]) < 0 ||
        base::ascii::hexValue(segment[i + 2]) < 0)
      return "invalid URL escape \"" + std::string(segment.substr(i, 3)) + "\"";
  }
  return {};
}

// Whether `raw` (with well-formed escapes) reads `name` once its escapes are undone and "+" is a space.
bool unescapesTo(std::string_view raw, std::string_view name) noexcept {
  // Undoing escapes shrinks a text to no less than a third of its length.
  if (raw.size() < name.size() || raw.size() > 3 * name.size()) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++at) {
    if (at == name.size()) return false;
    char c = raw[i];
    if (c == '%') {
      c = static_cast<char>(base::ascii::hexValue(raw[i + 1]) * 16 + base::ascii::hexValue(raw[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (c != name[at]) return false;
  }
  return at == name.size();
}

}  // namespace

FormValues::FormValues(std::span<const std::string_view> wanted) {
  fields_.reserve(wanted.size());
  for (std::string_view name : wanted)
    if (find(name) == nullptr) fields_.push_back(Field{std::string(name), {}, false});
  missing_ = fields_.size();
  shortestName_ = fields_.empty() ? 0 : std::string_view::npos;
  for (const Field& field : fields_) {
    shortestName_ = std::min(shortestName_, field.name.size());
    longestName_ = std::max(longestName_, field.name.size());
  }
}

const FormValues::Field* FormValues::find(std::string_view name) const noexcept {
  for (const Field& field : fields_)
    if (field.name == name) return &field;
  return nullptr;
}

std::string_view FormValues::first(std::string_view name) const noexcept {
  const Field* field = find(name);
  return field != nullptr ? std::string_view(field->value) : std::string_view();
}

bool FormValues::has(std::string_view name) const noexcept {
  const Field* field = find(name);
  return field != nullptr && field->given;
}

std::expected<void, std::string> FormValues::addUrlEncoded(std::string_view text) {
  // One pass over the text, noting where the pair's first "=" is and whether it holds an escape: a pair is
  // looked at again only when it ends, and then only when it holds an escape to check or its name could be
  // one still missing.
  const std::size_t size = text.size();
  std::size_t pairStart = 0;
  std::size_t equals = std::string_view::npos;
  bool escaped = false;
  for (std::size_t i = 0;; ++i) {
    while (i < size && byteClasses[static_cast<unsigned char>(text[i])] == kPlainByte) ++i;
    switch (i == size ? kAmpersand : byteClasses[static_cast<unsigned char>(text[i])]) {
      case kPlainByte:
        break;
      case kPercent:
        escaped = true;
        break;
      case kEquals:
        if (equals == std::string_view::npos) equals = i - pairStart;
        break;
      case kSemicolon:
        // A semicolon once separated pairs too; rejecting it keeps this parser and any proxy in front from
        // seeing different fields.
        return std::unexpected("invalid semicolon separator in query");
      case kAmpersand: {
        const std::size_t nameLength = equals == std::string_view::npos ? i - pairStart : equals;
        const bool mayBeWanted =
            missing_ > 0 && nameLength >= shortestName_ && nameLength <= 3 * longestName_;
        if (i > pairStart && (escaped || mayBeWanted)) {
          auto added = addPair(text.substr(pairStart, i - pairStart), equals, escaped);
          if (!added) return added;
        }
        if (i == size) return {};
        pairStart = i + 1;
        equals = std::string_view::npos;
        escaped = false;
        break;
      }
    }
  }
}

std::expected<void, std::string> FormValues::addPair(std::string_view pair, std::size_t equals,
                                                     bool escaped) {
  const std::string_view name = pair.substr(0, equals);
  const std::string_view value =
      equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
  if (escaped) {
    std::string error = escapeError(name);
    if (error.empty()) error = escapeError(value);
    if (!error.empty()) return std::unexpected(std::move(error));
  }
  if (missing_ == 0) return {};
  for (Field& field : fields_) {
    if (field.given || !unescapesTo(name, field.name)) continue;
    auto decoded = percentDecode(value, PlusSign::space);
    if (!decoded) return std::unexpected(decoded.error());
    field.value = std::move(*decoded);
    field.given = true;
    --missing_;
    break;
  }
  return {};
}

std::expected<FormValues, std::string> parseUrlEncoded(std::string_view text,
                                                       std::span<const std::string_view> wanted) {
  FormValues values(wanted);
  auto added = values.addUrlEncoded(text);
  if (!added) return std::unexpected(added.error());
  return values;
}

Task<std::expected<FormValues, std::string>> parseForm(const Request& request,
                                                       std::span<const std::string_view> wanted) {
  FormValues values(wanted);

  const auto contentType = request.headers.get("Content-Type");
  if (contentType && !contentType->empty()) {
    auto media = parseMediaType(*contentType);
    if (!media) co_return std::unexpected(media.error());
    if (media->essence == "application/x-www-form-urlencoded") {
      auto body = co_await request.readBody(maxFormBodyBytes);
      if (!body) co_return std::unexpected(body.error());
      auto added = values.addUrlEncoded(*body);
      if (!added) co_return std::unexpected(added.error());
    }
  }

  auto added = values.addUrlEncoded(request.rawQuery);
  if (!added) co_return std::unexpected(added.error());
  co_return values;
}

}  // namespace web
