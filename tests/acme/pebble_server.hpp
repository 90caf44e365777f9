#pragma once
// Debian's pebble, a small ACME CA for tests, with pebble-challtestsrv as its DNS (every name resolves to
// 127.0.0.1): both started on free loopback ports with a TLS certificate made for the run, and stopped again.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace acmetest {

struct PebbleOptions {
  std::uint16_t httpPort = 0;  // where pebble validates HTTP-01 (our responder)
  std::uint16_t tlsPort = 0;   // where it validates TLS-ALPN-01; 0 for a port nobody listens on
  int nonceRejectPercent = 0;  // PEBBLE_WFE_NONCEREJECT
};

class PebbleServer {
 public:
  // Whether both programs are installed.
  static bool installed();

  // Starts both in `dir` (its certificate, configuration and logs go there) and waits, bounded, until the
  // directory answers; a message when it doesn't.
  std::expected<void, std::string> start(const std::string& dir, const PebbleOptions& options);
  // Stops both and waits for them (bounded, then killed). Idempotent.
  void stop();
  ~PebbleServer() { stop(); }

  std::string directoryUrl() const;
  std::string rootsFile() const { return dir_ + "/pebble-tls.pem"; }
  std::string log() const;  // pebble's output so far, for a failing test

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::uint16_t dnsPort_ = 0;
  std::uint16_t managementPort_ = 0;
  PebbleOptions options_;
  pid_t pebble_ = -1;
  pid_t dns_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

}  // namespace acmetest
