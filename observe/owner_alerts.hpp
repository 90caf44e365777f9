#pragma once
// Telling the owner when the contact form stops working for longer than a passing failure: when no message
// has reached the chat for ten minutes of failing calls, or the shared cooldown store has stood in for as
// long, a warning line once an hour, and gauges that an alert rule can page on.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "contact/contact_counts.hpp"
#include "observe/metrics_text.hpp"

namespace observe {

// How long every call fails before the owner is told: longer than a chat service's usual hiccup.
inline constexpr std::chrono::minutes kFailingFor{10};
// How often the warning repeats while it holds: the journal shows it without filling up.
inline constexpr std::chrono::hours kWarningInterval{1};
// How often the condition is looked at.
inline constexpr std::chrono::seconds kAlertCheckInterval{30};

class OwnerAlerts {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Watches `counts`, which outlives this; `started` is when the process started (what "since" says when no
  // message has reached the chat yet).
  OwnerAlerts(const contact::ContactCounts& counts, WallTime started) : counts_(counts), started_(started) {}

  // The warning lines due at `now` (each at most once per kWarningInterval). Not thread-safe: one checker.
  std::vector<std::string> due(WallTime now);
  // Whether no message has reached the chat for kFailingFor of failing calls, at `now`. Thread-safe.
  bool chatFailing(WallTime now) const noexcept;
  bool storeFallingBack(WallTime now) const noexcept;

  // Writes the gauges tarnwickholt_contact_chat_failing, ..._visitors_told_to_retry,
  // ..._chat_last_success_timestamp_seconds and tarnwickholt_cooldown_store_falling_back. Thread-safe.
  void write(MetricsText& out, WallTime now) const;

 private:
  const contact::ContactCounts& counts_;
  WallTime started_;
  std::optional<WallTime> chatWarned_;
  std::optional<WallTime> storeWarned_;
};

// Checks `alerts` every kAlertCheckInterval on a thread of its own, logging each line due at warn level.
class OwnerAlertThread {
 public:
  explicit OwnerAlertThread(OwnerAlerts& alerts);
  ~OwnerAlertThread();
  OwnerAlertThread(const OwnerAlertThread&) = delete;
  OwnerAlertThread& operator=(const OwnerAlertThread&) = delete;

 private:
  OwnerAlerts& alerts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// "14:05" for `when` in local time.
std::string localHourMinute(OwnerAlerts::WallTime when);

}  // namespace observe
