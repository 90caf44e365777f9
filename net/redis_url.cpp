/*
 * Parses a Redis URL into its parts and writes one back for a log. parseRedisUrl takes scheme,
 * database, user info, then host and port, each cut as a view from the caller's text, and the
 * first part that fails ends the parse with an error. User info is split before it is
 * percent-decoded, so an encoded delimiter stays data. RedisUrl::masked works from the decoded
 * parts and puts a fixed mask where the password stood.
 */
#include "net/redis_url.hpp"

#include <charconv>
#include <optional>

namespace net {
namespace {

constexpr std::string_view kPlainScheme = "redis://";
constexpr std::string_view kTlsScheme = "rediss://";
constexpr std::string_view kMask = "***";
// Redis keeps its databases' count in an int; nobody configures anywhere near this many.
constexpr int kMaxDatabase = 1 << 20;

// from_chars stops at the first character that is no digit, so the end pointer must have reached
// the end of the text: "12x" is refused, as are empty text, -1 and a number too big for an int.
// `value` may have changed even when the result is false.
bool parseNumber(std::string_view text, int& value, int most) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 0 &&
         value <= most;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986's percent-encoding undone, so that a password may hold "@", ":" or "/".
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // "%40" has both digits and gives 4 * 16 + 0 = 64, which is "@"; "%4" fails here, before
    // text[i + 2] is read past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// `text` with whatever stands between the user's ":" and the last "@" of the authority replaced by the mask,
// for quoting a URL that could not be parsed.
std::string maskedText(std::string_view text) {
  std::size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  std::size_t end = text.find('/', start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.substr(0, at).find(':');
  std::size_t secretFrom = colon == std::string_view::npos ? 0 : colon + 1;
  std::string masked(text.substr(0, start + secretFrom));
  masked.append(kMask).append(text.substr(start + at));
  return masked;
}

}  // namespace

std::string RedisUrl::masked() const {
  std::string text(tls ? kTlsScheme : kPlainScheme);
  if (!user.empty() || !password.empty()) text.append(user).append(":").append(kMask).append("@");
  // Parsing strips an IPv6 host's brackets; without them its colons would run into the port's.
  if (host.find(':') != std::string::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  text.append(":").append(std::to_string(port)).append("/").append(std::to_string(database));
  return text;
}

std::expected<RedisUrl, std::string> parseRedisUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    std::string message(1, '"');
    message.append(maskedText(text)).append("\" is not redis://[user:password@]host:port[/db] (");
    message.append(why).append(")");
    return std::unexpected(std::move(message));
  };
  RedisUrl url;
  std::string_view rest;
  if (text.starts_with(kPlainScheme)) {
    rest = text.substr(kPlainScheme.size());
  } else if (text.starts_with(kTlsScheme)) {
    url.tls = true;
    rest = text.substr(kTlsScheme.size());
  } else {
    return bad("the scheme is neither redis:// nor rediss://");
  }
  // The authority ends at the first "/" after its last "@", so that an unencoded "/" in a password is no
  // path.
  std::size_t at = rest.rfind('@');
  std::size_t slash = rest.find('/', at == std::string_view::npos ? 0 : at);
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view database = rest.substr(slash + 1);
    if (!parseNumber(database, url.database, kMaxDatabase)) return bad("the database is not a number");
  }
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits, so a later raw ":" belongs to the password. The user may be empty,
    // the password not.
    std::size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) return bad("a user needs its password, as user:password@");
    auto user = percentDecoded(userInfo.substr(0, colon));
    auto password = percentDecoded(userInfo.substr(colon + 1));
    if (!user || !password) return bad("a \"%\" in the user or password is not followed by two hex digits");
    if (password->empty()) return bad("the password is empty");
    url.user = std::move(*user);
    url.password = std::move(*password);
  }
  // The last colon, since an IPv6 host has its own: "[::1]:6379" splits into "[::1]" and "6379".
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return bad("the port is missing");
  std::string_view host = authority.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // Only one matching pair of brackets came off above, so a lone one is caught here.
  if (host.empty() || host.find_first_of("@[]/ ") != std::string_view::npos)
    return bad("the host is malformed");
  url.host = host;
  // parseNumber lets 0 through, which suits a database but not a port.
  if (!parseNumber(authority.substr(colon + 1), url.port, 65535) || url.port == 0)
    return bad("the port is not a number from 1 to 65535");
  return url;
}

}  // namespace net
