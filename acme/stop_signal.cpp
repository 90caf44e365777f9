/*
 * Keeps a stop flag that is never cleared, read and set under the same mutex the waits use.
 */
#include "acme/stop_signal.hpp"

namespace acme {

void StopSignal::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::sleepFor(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mutex_);
  // The flag is tested before the wait and after each wake, so an earlier stop() returns at once
  // and notify() alone does not shorten the sleep.
  changed_.wait_for(lock, wait, [this] { return stopped_; });
  return !stopped_;
}

void StopSignal::notify() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace acme
