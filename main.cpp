// The entry: build the server, register the routes, log the start line, then listen and serve until the
// listener fails (exit status 1) or a SIGTERM/SIGINT asks for an orderly stop (exit status 0).

#include <curl/curl.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "server.hpp"
#include "web/server/http_server.hpp"
#include "base/logger.hpp"

int main() {
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: done once, before any thread starts.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) base::fatal("Failed to initialise libcurl");

  auto server = NewServer();
  server->setupRoutes();
  base::log("Server starting on " + server->config.Port);

  auto listener = web::HttpServer::listen(server->config.Port, server->routes());
  if (!listener) base::fatal(listener.error());
  if (auto served = (*listener)->serve(); !served) base::fatal(served.error());
  // The grace time for requests in flight is over: end now rather than wait for chat calls still running.
  std::_Exit(0);
}
