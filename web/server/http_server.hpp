#pragma once
// The HTTP/1.x server: listens on one address or several (plain or TLS) and serves every connection
// concurrently with one route table, on a pool of threads that each run their own event loop and accept on
// every listener.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/server/limits.hpp"
#include "web/server/peer_limits.hpp"
#include "web/server/request_observer.hpp"
#include "web/server/router.hpp"

namespace web {

struct ServerOptions {
  std::size_t threads = 0;    // 0: one per core this process may run on
  bool stopOnSignals = true;  // SIGTERM and SIGINT begin the orderly stop
  // With one thread per core the process may run on, each thread stays on its own core (its connections
  // and their memory stay warm in that core's caches).
  bool pinThreads = true;
  Limits limits{};
  // What one client address may hold at once; the proxies in front are best left unlimited.
  PeerLimitSettings peerLimits{};
  // Called once when the orderly stop begins, with the time its grace time ends, so that work the server
  // doesn't see (calls to other services) can end in time for its answer. Any thread; must not block.
  std::function<void(std::chrono::steady_clock::time_point graceEnds)> onStop;
  // Told of every answered request (an access log, metrics); none by default.
  std::shared_ptr<RequestObserver> observer;
};

class TlsContextHolder;

// The open connections by what they do: waiting for a request, serving one, or shaking hands for TLS.
struct ConnectionStates {
  std::size_t idle = 0;
  std::size_t active = 0;
  std::size_t tlsHandshaking = 0;
};

// One listener of a server.
struct ListenerSetup {
  std::string address;  // where to listen (see parseListenAddress), when `fd` is -1
  int fd = -1;          // a listening TCP socket passed in by a service manager; the server owns it
  // HTTPS, with the holder's context at each accept; null: plain HTTP.
  std::shared_ptr<TlsContextHolder> tls;
};

class HttpServer {
 public:
  // Opens (or takes over) every listener of `listeners`, in order; the first one's error when one can't
  // be used (every passed socket is closed then). `router` must outlive the server.
  static std::expected<std::unique_ptr<HttpServer>, std::string> listen(std::vector<ListenerSetup> listeners,
                                                                        const Router& router,
                                                                        ServerOptions options = {});
  // Opens the listener on `address` (see parseListenAddress); the error text when it can't be used, such as
  // "listen tcp :8080: bind: address already in use". `router` must outlive the server.
  static std::expected<std::unique_ptr<HttpServer>, std::string> listen(std::string_view address,
                                                                        const Router& router,
                                                                        ServerOptions options = {});
  // Serves on `listeningFd`, a TCP socket that another process opened and set listening (a service manager
  // that keeps it open across restarts), instead of opening one; the server owns it from now on, and
  // closes it even when the result is an error.
  static std::expected<std::unique_ptr<HttpServer>, std::string> adopt(int listeningFd, const Router& router,
                                                                       ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port of the first listener, or of the listener at `index` (useful after listening on port 0).
  std::uint16_t port() const { return port(0); }
  std::uint16_t port(std::size_t index) const;

  // Serves on the calling thread and the pool's threads until stopped (then success, once the requests in
  // flight have finished or the grace time has passed) or until the listener fails for good (its error).
  // Call once.
  std::expected<void, std::string> serve();

  // Begins the orderly stop: no new connections, idle ones close, requests in flight may finish. Thread-safe;
  // may be called before serve(), which then returns at once.
  void stop();

  // The connections open now, on every listener (read from any thread, so it may be a moment old).
  std::size_t openConnections() const noexcept;
  // The connections by state, summed over the workers' own counts (thread-safe; each a moment old).
  ConnectionStates connectionStates() const noexcept;

 private:
  struct State;
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace web
