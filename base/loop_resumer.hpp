#pragma once
// How work finished on another thread gets back to the event loop that a coroutine was suspended on.
// Internal to web/: the server installs its loop on each of its threads.

#include <coroutine>
#include <memory>

namespace base::detail {

class LoopResumer {
 public:
  virtual ~LoopResumer() = default;
  // Resumes `handle` on the loop's own thread. Thread-safe. False when the loop has ended; then the
  // coroutine stays suspended for good.
  virtual bool resume(std::coroutine_handle<> handle) = 0;
};

// The loop of the calling thread, or null on a thread that runs no server loop.
std::shared_ptr<LoopResumer> currentLoop() noexcept;

// Makes `loop` the calling thread's loop (null to clear it).
void setCurrentLoop(std::shared_ptr<LoopResumer> loop) noexcept;

}  // namespace base::detail
