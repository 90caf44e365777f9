/*
 * Cuts an http or https address into its parts from left to right, refusing what doesn't fit
 * rather than repairing it. The character checks run over the whole string first, so the later
 * cuts only see printable ASCII. The port stays text, and effectivePort supplies the scheme's
 * default when it is empty.
 */
#include "net/http_url.hpp"

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"

namespace net {
namespace {

bool isPlainAsciiGraphic(char c) noexcept {
  auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F;
}

}  // namespace

std::string HttpUrl::effectivePort() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  if (!std::all_of(url.begin(), url.end(), isPlainAsciiGraphic)) return std::nullopt;
  if (url.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  HttpUrl parts;
  parts.scheme = base::ascii::lower(url.substr(0, schemeEnd));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;

  std::string_view rest = url.substr(schemeEnd + 3);
  std::size_t pathStart = rest.find('/');
  std::string_view authority = rest.substr(0, pathStart);
  if (pathStart != std::string_view::npos) parts.path = rest.substr(pathStart);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view portText;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" `close` is 4, so the host is the 3 characters "::1" and `after` is ":8080".
    parts.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    std::size_t colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (parts.host.empty()) return std::nullopt;
  // Empty text passes, so "host:" parses like "host". A second colon outside brackets lands in
  // this text and is refused.
  if (!std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  parts.port = portText;
  return parts;
}

}  // namespace net
