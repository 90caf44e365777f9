#include "web/server/tls_hello.hpp"

#include <cstddef>
#include <cstdint>

namespace web {

namespace {

// server_name's one name type (RFC 6066 3).
constexpr unsigned char kHostNameType = 0;

// The bytes after a two-byte length that must cover exactly the rest of `bytes`; empty when it doesn't.
std::span<const unsigned char> lengthPrefixed(std::span<const unsigned char> bytes, bool& ok) noexcept {
  ok = false;
  if (bytes.size() < 2) return {};
  std::size_t length = (std::size_t{bytes[0]} << 8) | bytes[1];
  if (length != bytes.size() - 2) return {};
  ok = true;
  return bytes.subspan(2);
}

}  // namespace

std::string_view offeredProtocol(std::span<const unsigned char> extension,
                                 const std::vector<std::string>& wanted) noexcept {
  bool ok = false;
  std::span<const unsigned char> list = lengthPrefixed(extension, ok);
  if (!ok) return {};
  // The list is walked whole first: a malformed one offers nothing.
  for (std::size_t i = 0; i < list.size(); i += 1 + std::size_t{list[i]})
    if (list[i] == 0 || i + 1 + list[i] > list.size()) return {};
  for (const std::string& protocol : wanted) {
    for (std::size_t i = 0; i < list.size(); i += 1 + std::size_t{list[i]}) {
      std::string_view name(reinterpret_cast<const char*>(list.data() + i + 1), list[i]);
      if (name == protocol) return protocol;
    }
  }
  return {};
}

std::string_view requestedHostName(std::span<const unsigned char> extension) noexcept {
  bool ok = false;
  std::span<const unsigned char> list = lengthPrefixed(extension, ok);
  if (!ok) return {};
  for (std::size_t i = 0; i + 3 <= list.size();) {
    unsigned char type = list[i];
    std::size_t length = (std::size_t{list[i + 1]} << 8) | list[i + 2];
    if (i + 3 + length > list.size()) return {};
    if (type == kHostNameType) {
      if (length == 0) return {};
      return std::string_view(reinterpret_cast<const char*>(list.data() + i + 3), length);
    }
    i += 3 + length;
  }
  return {};
}

}  // namespace web
