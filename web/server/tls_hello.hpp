#pragma once
// Two extensions of a ClientHello read before OpenSSL has looked at them, so that a handshake can be given
// another context: the protocols ALPN offers (RFC 7301) and the host name of server_name (RFC 6066). The
// bytes are the client's: every length is checked against what is there. Internal to web/.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The first protocol of `wanted` that the ALPN extension body `extension` offers; empty when it offers
// none of them or is malformed.
std::string_view offeredProtocol(std::span<const unsigned char> extension,
                                 const std::vector<std::string>& wanted) noexcept;

// The host_name of the server_name extension body `extension`; empty when there is none or the extension
// is malformed.
std::string_view requestedHostName(std::span<const unsigned char> extension) noexcept;

}  // namespace web
