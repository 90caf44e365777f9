#pragma once
// Where a Redis (or Valkey) server is and how to log in to it, as "redis://[user:password@]host:port[/db]"
// or "rediss://..." for TLS.

#include <expected>
#include <string>
#include <string_view>

namespace net {

struct RedisUrl {
  bool tls = false;  // rediss://
  std::string host;  // an IP address (without brackets) or a host name
  int port = 6379;
  int database = 0;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  // The address for the log: scheme, user, host, port and database, the password shown as "***".
  std::string masked() const;
};

// The URL `text` parsed: the port is required, user and password may be percent-encoded, an IPv6 host is in
// brackets. An error quotes the text with its password masked.
std::expected<RedisUrl, std::string> parseRedisUrl(std::string_view text);

}  // namespace net
