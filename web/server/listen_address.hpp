#pragma once
// The text of a listening address ("host:port") read the way the listener understands it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace web {

struct ListenAddress {
  std::string text;        // the address as given, for messages
  bool wildcard = false;   // every interface, IPv6 and IPv4 alike
  std::string ip;          // the numeric address when not `wildcard` ("127.0.0.1", "::1", "fe80::1%eth0")
  std::uint16_t port = 0;  // 0: a free port chosen by the system
};

// Splits and resolves `address`: ":8080", "127.0.0.1:9000", "[::1]:0", "localhost:9000", ":http". An empty
// or unspecified host ("", "0.0.0.0", "::") means every interface. The error reads like
// "listen tcp: address :127.0.0.1:9000: too many colons in address".
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address);

}  // namespace web
