#include "web/http/form.hpp"

#include "web/http/media_type.hpp"
#include "web/http/url_escape.hpp"

namespace web {

std::string_view FormValues::first(std::string_view name) const noexcept {
  for (const auto& [fieldName, value] : fields_)
    if (fieldName == name) return value;
  return {};
}

void FormValues::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

bool FormValues::has(std::string_view name) const noexcept {
  for (const auto& field : fields_)
    if (field.first == name) return true;
  return false;
}

void FormValues::append(FormValues other) {
  for (auto& field : other.fields_) fields_.push_back(std::move(field));
}

std::expected<FormValues, std::string> parseUrlEncoded(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);

    // A semicolon once separated pairs too; rejecting it keeps this parser and any proxy in front from
    // seeing different fields.
    if (pair.find(';') != std::string_view::npos)
      return std::unexpected("invalid semicolon separator in query");
    if (pair.empty()) continue;

    const std::size_t equals = pair.find('=');
    auto name = percentDecode(pair.substr(0, equals), PlusSign::space);
    if (!name) return std::unexpected(name.error());
    auto value = percentDecode(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), PlusSign::space);
    if (!value) return std::unexpected(value.error());
    values.add(std::move(*name), std::move(*value));
  }
  return values;
}

Task<std::expected<FormValues, std::string>> parseForm(const Request& request) {
  FormValues values;

  const auto contentType = request.headers.get("Content-Type");
  if (contentType && !contentType->empty()) {
    auto media = parseMediaType(*contentType);
    if (!media) co_return std::unexpected(media.error());
    if (media->essence == "application/x-www-form-urlencoded") {
      auto body = co_await request.readBody(maxFormBodyBytes);
      if (!body) co_return std::unexpected(body.error());
      auto bodyValues = parseUrlEncoded(*body);
      if (!bodyValues) co_return std::unexpected(bodyValues.error());
      values = std::move(*bodyValues);
    }
  }

  auto queryValues = parseUrlEncoded(request.rawQuery);
  if (!queryValues) co_return std::unexpected(queryValues.error());
  values.append(std::move(*queryValues));
  co_return values;
}

}  // namespace web
