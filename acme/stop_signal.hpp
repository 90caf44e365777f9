#pragma once
// The certificate manager's stop: every wait of its thread (a sleep until the next attempt, an answer from
// the CA, a poll) ends as soon as stop() is called.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace acme {

class StopSignal {
 public:
  // Ends every wait now and later. Thread-safe.
  void stop();
  // Whether stop() was called. Thread-safe.
  bool stopped() const;
  // Sleeps for `wait` or until stop(); false when stopped. Thread-safe.
  bool sleepFor(std::chrono::steady_clock::duration wait);
  // Wakes the sleeper so that it looks again (an answer came in). Thread-safe.
  void notify();

  // For a wait on a condition of one's own as well as the stop: lock mutex(), wait on changed().
  std::mutex& mutex() const { return mutex_; }
  std::condition_variable& changed() const { return changed_; }
  bool stoppedLocked() const { return stopped_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace acme
