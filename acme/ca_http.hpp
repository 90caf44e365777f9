#pragma once
// Calls to the CA from the manager's thread, one at a time: the call waits for its answer, bounded in time
// and size, and ends at once on a stop.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "acme/stop_signal.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace acme {

struct CaHttpOptions {
  std::string caRootsFile;  // ACME_CA_ROOTS
  net::ProxySettings proxies;
  std::string curlLibrary = std::string(net::kCurlLibrary);
};

class CaHttp {
 public:
  CaHttp(CaHttpOptions options, std::shared_ptr<StopSignal> stop);

  // One call: the answer whatever its status, or a message when none came (cut off, too long, refused,
  // stopped). Blocks the calling thread for at most kRequestTimeout and a little.
  std::expected<net::HttpAnswer, std::string> call(net::Method method, const std::string& url,
                                                   std::string body, std::vector<std::string> headers,
                                                   std::size_t maxBody);
  // Ends every call now and from now on; for the stop. Thread-safe.
  void cutOff();

 private:
  CaHttpOptions options_;
  std::shared_ptr<StopSignal> stop_;
  net::HttpClient client_;
};

}  // namespace acme
