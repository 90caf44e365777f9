/*
 * Turns the contact form's counters into hourly warnings and into gauges. OwnerAlertThread wakes
 * at a fixed interval, asks due() for lines and logs them, while write() reports the state at the
 * moment of a scrape. Only due() touches the remembered warning times, which have no lock, so it
 * must stay with a single thread.
 */
#include "observe/owner_alerts.hpp"

#include "base/logger.hpp"

namespace observe {

namespace {

// The clock's epoch stands for "never", so a time is tested here before it is subtracted or shown.
bool set(OwnerAlerts::WallTime when) { return when != OwnerAlerts::WallTime{}; }

// No remembered warning means one is due at once. After a warning at 14:00, a check at 14:59 is
// held back and one at 15:00 passes.
bool warnedRecently(const std::optional<OwnerAlerts::WallTime>& warned, OwnerAlerts::WallTime now) {
  return warned && now - *warned < kWarningInterval;
}

double unixSeconds(OwnerAlerts::WallTime when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace

std::string localHourMinute(OwnerAlerts::WallTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // The reentrant variant fills the caller's struct, so threads don't share a static buffer.
  localtime_r(&t, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

bool OwnerAlerts::chatFailing(WallTime now) const noexcept {
  WallTime since = counts_.failingSince();
  // Without the first test, an unset time would count as a failure lasting since the epoch. A
  // failure that began at 14:00 holds from 14:10 on.
  return set(since) && now - since >= kFailingFor;
}

bool OwnerAlerts::storeFallingBack(WallTime now) const noexcept {
  WallTime since = counts_.storeFallingBackSince();
  return set(since) && now - since >= kFailingFor;
}

std::vector<std::string> OwnerAlerts::due(WallTime now) {
  std::vector<std::string> lines;
  if (!chatFailing(now)) {
    chatWarned_.reset();  // it recovered: a next failure is told anew
  } else if (!warnedRecently(chatWarned_, now)) {
    // With no success yet, the line names the process's start instead of the epoch.
    WallTime last = counts_.lastReached();
    lines.push_back("contact form: no message has reached the chat since " +
                    localHourMinute(set(last) ? last : started_) + ", " +
                    std::to_string(counts_.toldToRetry()) + " visitors were told to try again");
    chatWarned_ = now;
  }
  if (!storeFallingBack(now)) {
    storeWarned_.reset();
  } else if (!warnedRecently(storeWarned_, now)) {
    lines.push_back("contact form: the shared cooldown store has not answered since " +
                    localHourMinute(counts_.storeFallingBackSince()) +
                    "; this instance counts the cooldown on its own");
    storeWarned_ = now;
  }
  return lines;
}

void OwnerAlerts::write(MetricsText& out, WallTime now) const {
  out.family("tarnwickholt_contact_chat_failing", "gauge",
             "1 while every call to the chat has failed for 10 minutes or more.");
  // The explicit 64-bit type selects the integer overload; a bare unsigned would be ambiguous
  // between it and the double one.
  out.sample("tarnwickholt_contact_chat_failing", {}, std::uint64_t{chatFailing(now) ? 1u : 0u});
  out.family("tarnwickholt_contact_visitors_told_to_retry", "gauge",
             "Visitors told to try again since a message last reached the chat.");
  out.sample("tarnwickholt_contact_visitors_told_to_retry", {}, counts_.toldToRetry());
  out.family("tarnwickholt_contact_chat_last_success_timestamp_seconds", "gauge",
             "When a message last reached the chat (0: none since the start).");
  WallTime last = counts_.lastReached();
  out.sample("tarnwickholt_contact_chat_last_success_timestamp_seconds", {},
             set(last) ? unixSeconds(last) : 0.0);
  out.family("tarnwickholt_cooldown_store_falling_back", "gauge",
             "1 while the shared cooldown store can't be reached and the process's own table stands in.");
  // Tests the raw start time, so the gauge turns 1 without the kFailingFor wait that the warning
  // has.
  out.sample("tarnwickholt_cooldown_store_falling_back", {},
             std::uint64_t{set(counts_.storeFallingBackSince()) ? 1u : 0u});
}

OwnerAlertThread::OwnerAlertThread(OwnerAlerts& alerts) : alerts_(alerts) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    // A timeout returns false and runs a check, so the first comes one interval after the start; a
    // stop returns true and ends the loop. The mutex is held during the check, so the destructor
    // waits for it to finish.
    while (!wake_.wait_for(lock, kAlertCheckInterval, [this] { return stopping_; })) {
      for (const std::string& line : alerts_.due(std::chrono::system_clock::now()))
        base::log(base::LogLevel::Warn, line);
    }
  });
}

OwnerAlertThread::~OwnerAlertThread() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between testing the flag
    // and going to sleep. The lock must be released before join(), because the thread needs it to
    // wake.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace observe
