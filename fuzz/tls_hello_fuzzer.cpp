// Reads the bytes as the body of an ALPN extension and of a server_name extension. Nothing may crash or read
// past the input; a protocol found is one asked for and spelled in the input, and a host name found lies
// inside the input, after its list's and entry's headers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "web/server/tls_hello.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const std::vector<std::string> wanted{"acme-tls/1", "h2", "http/1.1"};
  const std::span<const unsigned char> input(bytes, size);
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);

  std::string_view protocol = web::offeredProtocol(input, wanted);
  if (!protocol.empty()) {
    bool asked = false;
    for (const std::string& w : wanted) asked = asked || protocol == w;
    check(asked);
    check(text.find(protocol) != std::string_view::npos);
  }

  std::string_view name = web::requestedHostName(input);
  if (!name.empty()) {
    const char* begin = reinterpret_cast<const char*>(bytes);
    check(name.data() >= begin + 5 && name.data() + name.size() <= begin + size);
  }
  return 0;
}
