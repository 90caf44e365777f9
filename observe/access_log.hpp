#pragma once
// The access log: each worker formats its lines into a bounded buffer of its own, and one writer thread
// drains them all into the log file (or standard error). A worker never waits for the disk: when its buffer
// is full, the line is counted as dropped instead.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "observe/access_log_line.hpp"
#include "observe/per_thread.hpp"
#include "web/client/trusted_proxies.hpp"
#include "web/server/request_observer.hpp"

namespace observe {

// Room for a worker's lines the writer has not taken yet: at a few hundred bytes a line, about a thousand
// lines, a second's worth at a busy worker's rate.
inline constexpr std::size_t kAccessLogBufferBytes = 256 * 1024;

struct AccessLogSettings {
  std::string destination;             // "stderr", or a file path (created with mode 0640, appended to)
  bool anonymize = false;              // the last octet of IPv4 and the last 80 bits of IPv6 zeroed
  web::TrustedProxies trustedProxies;  // whose headers name the client, as for the contact form
  std::size_t bufferBytes = kAccessLogBufferBytes;
};

class AccessLog final : public web::RequestObserver {
 public:
  // Opens the destination and starts the writer; the error names the path when it can't be opened.
  static std::expected<std::unique_ptr<AccessLog>, std::string> open(AccessLogSettings settings);
  // Writes what the buffers still hold (waiting a second at most for a destination that takes nothing),
  // then stops the writer.
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void answered(const web::AnsweredRequest& answered) noexcept override;

  // Opens the file again by its path (after logrotate moved it away), between two lines. Thread-safe; for
  // the SIGUSR1 handler.
  void reopen() noexcept;
  // Lines dropped because a buffer was full, since the start. Thread-safe.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Lines handed to the destination, since the start. Thread-safe.
  std::uint64_t written() const noexcept { return written_.load(std::memory_order_relaxed); }

 private:
  class Ring;
  struct Slot;

  AccessLog(AccessLogSettings settings, int fd, bool ownsFd);
  void run();
  // Writes what every buffer holds; false when there was nothing.
  bool drainAll(bool stopping);
  bool writeAll(const char* data, std::size_t size, bool stopping);
  void reopenNow();
  void reportDropped();

  AccessLogSettings settings_;
  int fd_;
  bool ownsFd_;
  PerThread<Slot> slots_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> written_{0};
  std::uint64_t droppedReported_ = 0;  // the writer's
  std::chrono::steady_clock::time_point nextDropReport_{};
  std::atomic<bool> reopenWanted_{false};
  std::atomic<bool> stopping_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::thread writer_;
};

}  // namespace observe
