#pragma once
// How a listener's connections are served: HTTP/1.x on the socket, or HTTP/1.x under TLS (whose
// handshakes in progress per worker are bounded). Internal to web/.

#include <memory>

#include "web/server/worker.hpp"

namespace web {

class TlsContextHolder;

class PlainHttpStarter final : public SessionStarter {
 public:
  void start(Worker& worker, int fd) noexcept override;
};

class TlsHttpStarter final : public SessionStarter {
 public:
  // New connections start with the holder's context at their accept.
  explicit TlsHttpStarter(std::shared_ptr<TlsContextHolder> holder) noexcept : holder_(std::move(holder)) {}
  void start(Worker& worker, int fd) noexcept override;
  // While the worker runs fewer handshakes than Limits::maxHandshakesPerWorker.
  bool admits(const Worker& worker) const noexcept override;

 private:
  std::shared_ptr<TlsContextHolder> holder_;
};

}  // namespace web
