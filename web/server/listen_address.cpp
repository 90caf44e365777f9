/*
 * Turns the text of a listening address into a `ListenAddress`, or into one line of error text.
 * The text is first split into host and port, by one rule for bracketed hosts and another for the
 * rest, and both parts are views into the caller's string. The port is converted next and the host
 * resolved last, so a bad port is reported without looking the host up. Nothing is kept between
 * calls, but a name lookup can block the calling thread.
 */
#include "web/server/listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>

namespace web {

namespace {

std::string addressError(std::string_view address, std::string_view why) {
  std::string text = "listen tcp: address ";
  text.append(address);
  text.append(": ");
  text.append(why);
  return text;
}

// Digits are read as a number and anything else is looked up as a TCP service name, so "-1" fails
// as an unknown port, not an invalid one.
std::expected<std::uint16_t, std::string> parsePort(std::string_view address, std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  bool numeric = true;
  for (char c : port) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "99999999999" overflows `value` and is reported through `ec`, while "70000" fits an unsigned
    // and is caught only by the range test.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::unexpected(addressError(address, "invalid port"));
    return static_cast<std::uint16_t>(value);
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr)
    return std::unexpected("listen tcp: lookup tcp/" + name + ": unknown port");
  // The entry holds the port in network byte order: on a little-endian machine 80 arrives as 20480
  // and is swapped back here.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::string numericHost(const sockaddr* addr, socklen_t length) {
  char host[NI_MAXHOST];
  if (getnameinfo(addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

// The address a host name stands for; IPv4 first, the way a listener on "localhost" is expected to bind.
std::expected<std::string, std::string> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // The first call accepts only numeric addresses, so a literal never waits on a name lookup or
  // gets filtered by `AI_ADDRCONFIG`; only a failure leads to the lookup by name.
  if (rc != 0) {
    hints.ai_flags = AI_ADDRCONFIG;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  }
  if (rc != 0 || list == nullptr) return std::unexpected("listen tcp: lookup " + host + ": no such host");
  // Frees the list on every return below; `chosen` points into it, so the text is made before this
  // goes.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  const addrinfo* chosen = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  std::string text = numericHost(chosen->ai_addr, chosen->ai_addrlen);
  if (text.empty()) return std::unexpected("listen tcp: lookup " + host + ": no such host");
  return text;
}

}  // namespace

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address) {
  std::string_view host;
  std::string_view port;
  // In "[::1]:8080" `close` is 4, so the host is the 3 characters from 1 and the port starts at 6.
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(addressError(address, "missing ']' in address"));
    if (close + 1 == address.size()) return std::unexpected(addressError(address, "missing port in address"));
    if (address[close + 1] != ':') {
      return std::unexpected(addressError(address, address.find(':', close + 1) == std::string_view::npos
                                                       ? "missing port in address"
                                                       : "too many colons in address"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos)
      return std::unexpected(addressError(address, "unexpected ']' in address"));
  } else {
    // Splitting at the last colon makes "::1:80" host "::1" and port "80"; the colon left in the
    // host then rejects it.
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected(addressError(address, "missing port in address"));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return std::unexpected(addressError(address, "too many colons in address"));
    if (host.find_first_of("[]") != std::string_view::npos)
      return std::unexpected(addressError(address, "unexpected '[' in address"));
  }

  auto portNumber = parsePort(address, port);
  if (!portNumber) return std::unexpected(portNumber.error());

  ListenAddress result;
  result.text = std::string(address);
  result.port = *portNumber;
  // Compared as text, before any lookup; `ip` stays empty for a wildcard.
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    result.wildcard = true;
    return result;
  }
  auto ip = resolveHost(std::string(host));
  if (!ip) return std::unexpected(ip.error());
  result.ip = std::move(*ip);
  return result;
}

}  // namespace web
