#include "web/http/form.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "web/http/media_type.hpp"
#include "web/http/url_escape.hpp"

namespace web {

namespace {

// What the scan of a form's text stops at; every other byte is passed over with one table look-up.
enum ByteClass : unsigned char { kPlainByte, kAmpersand, kSemicolon, kPercent, kPlus, kEquals };

constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> classes{};
  classes['&'] = kAmpersand;
  classes[';'] = kSemicolon;
  classes['%'] = kPercent;
  classes['+'] = kPlus;
  classes['='] = kEquals;
  return classes;
}
constexpr std::array<ByteClass, 256> byteClasses = makeByteClasses();

// Whether the "%" at `at` is followed by two hex digits. Hex digits never separate pairs or name from value,
// so looking past the end of the "%"'s segment finds no digit there either.
bool isWellFormedEscape(std::string_view text, std::size_t at) noexcept {
  return at + 2 < text.size() && base::ascii::hexValue(text[at + 1]) >= 0 &&
         base::ascii::hexValue(text[at + 2]) >= 0;
}

// The error for the malformed escape at `at` in `pair` (whose first "=" is at `equals`), quoting at most
// three bytes of its name or value from there, as percentDecode does.
std::string escapeError(std::string_view pair, std::size_t equals, std::size_t at) {
  const std::size_t segmentEnd = at < equals ? equals : pair.size();
  return "invalid URL escape \"" + std::string(pair.substr(at, std::min<std::size_t>(3, segmentEnd - at))) +
         "\"";
}

// `raw` (with well-formed escapes) with its escapes undone and "+" as a space, written into `out`; the
// length, or npos when it would be longer than `out`.
std::size_t unescapeInto(std::string_view raw, std::span<char> out) noexcept {
  std::size_t at = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++at) {
    if (at == out.size()) return std::string_view::npos;
    char c = raw[i];
    if (c == '%') {
      c = static_cast<char>(base::ascii::hexValue(raw[i + 1]) * 16 + base::ascii::hexValue(raw[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    out[at] = c;
  }
  return at;
}

// `a == b`, with the cheap tests first: most near misses differ in length or in their first or last byte,
// and a form can hold millions of them.
bool isSameName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return a.front() == b.front() && a.back() == b.back() && a == b;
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
    plainNameLengths_ |= field.name.size() < 64 ? std::uint64_t{1} << field.name.size() : ~std::uint64_t{0};
  }
  nameBuffer_.resize(longestName_);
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
  // One pass over the text that checks every escape as it goes and notes where each pair's first "=" is; a
  // pair is looked at again only when it ends, and then only when its name could be one still missing.
  const std::size_t size = text.size();
  std::size_t pairStart = 0;
  std::size_t equals = std::string_view::npos;     // from pairStart
  std::size_t badEscape = std::string_view::npos;  // the pair's first malformed escape, from pairStart
  bool encodedName = false;                        // the name holds a "%" or a "+"
  for (std::size_t i = 0;; ++i) {
    while (i < size && byteClasses[static_cast<unsigned char>(text[i])] == kPlainByte) ++i;
    switch (i == size ? kAmpersand : byteClasses[static_cast<unsigned char>(text[i])]) {
      case kPlainByte:
        break;
      case kPercent:
        if (equals == std::string_view::npos) encodedName = true;
        if (badEscape == std::string_view::npos && !isWellFormedEscape(text, i)) badEscape = i - pairStart;
        break;
      case kPlus:
        if (equals == std::string_view::npos) encodedName = true;
        break;
      case kEquals:
        if (equals == std::string_view::npos) equals = i - pairStart;
        break;
      case kSemicolon:
        // A semicolon once separated pairs too; rejecting it keeps this parser and any proxy in front from
        // seeing different fields. It outranks a malformed escape earlier in the same pair.
        return std::unexpected("invalid semicolon separator in query");
      case kAmpersand: {
        const std::string_view pair = text.substr(pairStart, i - pairStart);
        if (badEscape != std::string_view::npos) return std::unexpected(escapeError(pair, equals, badEscape));
        // Undoing escapes shrinks a name to no less than a third of its length; a name without them must
        // have a wanted one's length.
        const std::size_t nameLength = std::min(equals, pair.size());
        const bool mayBeWanted =
            encodedName ? nameLength >= shortestName_ && nameLength <= 3 * longestName_
                        : nameLength <= longestName_ && ((plainNameLengths_ >> (nameLength & 63)) & 1) != 0;
        if (missing_ > 0 && mayBeWanted && !pair.empty()) takeIfWanted(pair, equals, encodedName);
        if (i == size) return {};
        pairStart = i + 1;
        equals = std::string_view::npos;
        encodedName = false;
        break;
      }
    }
  }
}

void FormValues::takeIfWanted(std::string_view pair, std::size_t equals, bool encodedName) {
  std::string_view name = pair.substr(0, equals);
  if (encodedName) {
    const std::size_t length = unescapeInto(name, nameBuffer_);
    if (length == std::string_view::npos) return;
    name = std::string_view(nameBuffer_).substr(0, length);
  }
  for (Field& field : fields_) {
    if (field.given || !isSameName(name, field.name)) continue;
    // The escapes were checked during the scan.
    auto value = percentDecode(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), PlusSign::space);
    field.value = value ? std::move(*value) : std::string();
    field.given = true;
    --missing_;
    return;
  }
}

std::expected<FormValues, std::string> parseUrlEncoded(std::string_view text,
                                                       std::span<const std::string_view> wanted) {
  FormValues values(wanted);
  auto added = values.addUrlEncoded(text);
  if (!added) return std::unexpected(added.error());
  return values;
}

Task<std::expected<FormValues, std::string>> parseForm(const Request& request,
                                                       std::span<const std::string_view> wanted,
                                                       std::size_t maxBodyBytes) {
  FormValues values(wanted);

  const auto contentType = request.headers.get("Content-Type");
  if (contentType && !contentType->empty()) {
    auto media = parseMediaType(*contentType);
    if (!media) co_return std::unexpected(media.error());
    if (media->essence == "application/x-www-form-urlencoded") {
      auto body = co_await request.readBody(maxBodyBytes);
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
