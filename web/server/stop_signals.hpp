#pragma once
// SIGTERM and SIGINT as readiness on a descriptor: while any registration lives, the process's handler for
// them makes every registered descriptor readable, so that an event loop can begin the orderly stop from
// its own thread. The dispositions from before come back when the last registration goes. Internal to web/.

#include <cstddef>
#include <expected>
#include <string>

namespace web {

class StopSignals {
 public:
  // A registration; the failing call's text when it can't be had.
  static std::expected<StopSignals, std::string> open();
  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  ~StopSignals();

  // Readable (level-triggered) once a stop signal has come; non-blocking.
  int fd() const noexcept;

 private:
  explicit StopSignals(std::size_t slot) noexcept : slot_(slot) {}
  std::size_t slot_;
  bool owns_ = true;
};

}  // namespace web
