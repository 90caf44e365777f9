#pragma once
// What a worker's event loop reports readiness to: every descriptor it watches is tagged with one.
// Internal to web/.

#include <cstdint>

namespace web {

class Watcher {
 public:
  // `events` are epoll's bits. Must not throw; may end the watcher itself (last thing it does).
  virtual void onReadiness(std::uint32_t events) noexcept = 0;

 protected:
  ~Watcher() = default;
};

}  // namespace web
