#include "web/http/response_head.hpp"

#include <algorithm>
#include <charconv>

namespace web {

namespace {

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// CR, LF and NUL are all below the first printable byte, so one comparison clears nearly every byte.
bool endsFieldEarly(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= '\r' && (byte == '\r' || byte == '\n' || byte == '\0');
}

// A byte that would end the field or the head early is sent as a space.
void cleanInPlace(char* text, std::size_t length) noexcept {
  for (char* c = text; c != text + length; ++c)
    if (endsFieldEarly(*c)) *c = ' ';
}

bool isFramingField(std::string_view name) noexcept {
  switch (name.size()) {
    case 10:
      return equalsIgnoreCase(name, "Connection");
    case 14:
      return equalsIgnoreCase(name, "Content-Length");
    case 17:
      return equalsIgnoreCase(name, "Transfer-Encoding");
    default:
      return false;
  }
}

}  // namespace

bool statusAllowsBody(int status) noexcept { return status >= 200 && status != 204 && status != 304; }

int wireStatus(int status) noexcept { return status >= 100 && status <= 999 ? status : 500; }

FieldKind appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty() || isFramingField(name)) return FieldKind::Left;
  // The line is written in one go, and cleaned where it has to be: nearly every name and value is clean.
  const std::size_t start = out.size();
  const std::size_t end = start + name.size() + value.size() + 4;
  // The size is given back as computed here: g++ 12's library may pass the grown capacity instead.
  out.resize_and_overwrite(end, [&](char* text, std::size_t) {
    char* at = std::copy(name.begin(), name.end(), text + start);
    at = std::copy_n(": ", 2, at);
    at = std::copy(value.begin(), value.end(), at);
    std::copy_n("\r\n", 2, at);
    return end;
  });
  char* line = out.data() + start;
  if (std::any_of(name.begin(), name.end(), endsFieldEarly)) cleanInPlace(line, name.size());
  if (std::any_of(value.begin(), value.end(), endsFieldEarly))
    cleanInPlace(line + name.size() + 2, value.size());
  return name.size() == 4 && equalsIgnoreCase(name, "Date") ? FieldKind::Date : FieldKind::Other;
}

void appendResponseHead(std::string& out, const Response& response, const ResponseFraming& framing) {
  int status = wireStatus(response.status);
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");

  bool ownDate = false;
  const SharedFields* shared = response.sharedFields;
  bool sharedOverridden = false;  // an own field names a shared one, which then stays out
  for (const auto& field : response.headers.fields()) {
    if (appendField(out, field.name, field.value) == FieldKind::Date) ownDate = true;
    if (shared != nullptr && !sharedOverridden) sharedOverridden = shared->names(field.name);
  }
  if (shared != nullptr && !sharedOverridden) {
    out.append(shared->wire());
    ownDate = ownDate || shared->hasDate();
  } else if (shared != nullptr) {
    for (const auto& field : shared->fields().fields()) {
      if (response.headers.has(field.name)) continue;
      if (appendField(out, field.name, field.value) == FieldKind::Date) ownDate = true;
    }
  }
  if (!ownDate) {
    out.append("Date: ");
    out.append(framing.date);
    out.append("\r\n");
  }
  if (statusAllowsBody(status)) {
    out.append("Content-Length: ");
    appendNumber(out, framing.bodyLength);
    out.append("\r\n");
  }
  if (!framing.keepAlive) {
    out.append("Connection: close\r\n");
  } else if (framing.announceKeepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

}  // namespace web
