#include "observe/access_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logger.hpp"
#include "web/client/client_ip.hpp"

namespace observe {

namespace {

// How long the writer sleeps when the buffers are empty: the lag of a line on a quiet server.
constexpr std::chrono::milliseconds kWriterPause{50};
// How long the writer waits, once stopping, for a destination that takes nothing.
constexpr std::chrono::seconds kStopWait{1};
// How often at most a count of dropped lines is logged.
constexpr std::chrono::seconds kDropReportInterval{60};
// A line that long is a hostile target or header; it is cut rather than filling the buffer.
constexpr std::size_t kMaxFieldBytes = 2048;

std::string_view capped(std::string_view value) { return value.substr(0, kMaxFieldBytes); }

std::string_view firstField(const web::Headers& headers, std::string_view name) {
  std::optional<std::string_view> value = headers.get(name);
  return value ? *value : std::string_view();
}

}  // namespace

// Bytes of whole lines, written by one worker and taken by the writer: the worker publishes a line only once
// it is all in, so the writer never sees half of one.
class AccessLog::Ring {
 public:
  explicit Ring(std::size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

  bool push(std::string_view line) noexcept {
    std::size_t head = head_.load(std::memory_order_relaxed);
    std::size_t tail = tail_.load(std::memory_order_acquire);
    if (capacity_ - (head - tail) < line.size()) return false;
    std::size_t at = head % capacity_;
    std::size_t first = std::min(line.size(), capacity_ - at);
    std::memcpy(data_.get() + at, line.data(), first);
    std::memcpy(data_.get(), line.data() + first, line.size() - first);
    head_.store(head + line.size(), std::memory_order_release);
    return true;
  }
  bool halfFull() const noexcept {
    return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_relaxed) > capacity_ / 2;
  }
  // The bytes waiting, as up to two pieces.
  std::size_t pending(iovec (&pieces)[2]) const noexcept {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    std::size_t size = head_.load(std::memory_order_acquire) - tail;
    std::size_t at = tail % capacity_;
    std::size_t first = std::min(size, capacity_ - at);
    pieces[0] = {data_.get() + at, first};
    pieces[1] = {data_.get(), size - first};
    return size;
  }
  void consume(std::size_t n) noexcept {
    tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

 private:
  std::unique_ptr<char[]> data_;
  const std::size_t capacity_;
  alignas(64) std::atomic<std::size_t> head_{0};  // the worker's
  alignas(64) std::atomic<std::size_t> tail_{0};  // the writer's
};

struct AccessLog::Slot {
  explicit Slot(std::size_t bytes) : ring(bytes) { line.reserve(1024); }
  Ring ring;
  std::string line;  // the worker's scratch
  LocalTimeText time;
};

std::expected<std::unique_ptr<AccessLog>, std::string> AccessLog::open(AccessLogSettings settings) {
  int fd = STDERR_FILENO;
  bool owns = false;
  if (settings.destination != "stderr") {
    // Not blocking: a pipe that nobody reads must not hold the writer past a stop.
    fd = ::open(settings.destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0)
      return std::unexpected("ACCESS_LOG: can't open " + settings.destination + ": " + std::strerror(errno));
    owns = true;
  }
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(settings), fd, owns));
}

AccessLog::AccessLog(AccessLogSettings settings, int fd, bool ownsFd)
    : settings_(std::move(settings)),
      fd_(fd),
      ownsFd_(ownsFd),
      slots_([bytes = settings_.bufferBytes] { return std::make_unique<Slot>(bytes); }) {
  writer_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  stopping_ = true;
  wake_.notify_all();
  writer_.join();
  if (ownsFd_) ::close(fd_);
}

void AccessLog::answered(const web::AnsweredRequest& a) noexcept {
  Slot* slot = slots_.local();
  if (slot == nullptr) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    const web::Request& r = a.request;
    std::string address = web::getClientIP(r, settings_.trustedProxies);
    if (settings_.anonymize) address = anonymizedAddress(address);
    slot->line.clear();
    appendAccessLogLine(slot->line, AccessLogFields{address, slot->time.at(std::time(nullptr)),
                                                    capped(r.method), capped(r.target), r.version, a.status,
                                                    a.bodyBytes, capped(firstField(r.headers, "Referer")),
                                                    capped(firstField(r.headers, "User-Agent")), a.duration});
  } catch (...) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!slot->ring.push(slot->line)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The writer wakes on its own every few milliseconds; a buffer filling fast wakes it at once.
  if (slot->ring.halfFull()) wake_.notify_one();
}

void AccessLog::reopen() noexcept {
  reopenWanted_ = true;
  wake_.notify_one();
}

void AccessLog::run() {
  for (;;) {
    bool stopping = stopping_.load();
    if (reopenWanted_.exchange(false)) reopenNow();
    bool wrote = drainAll(stopping);
    reportDropped();
    if (stopping) {
      if (!wrote) return;
      continue;
    }
    if (!wrote) {
      std::unique_lock lock(wakeMutex_);
      wake_.wait_for(lock, kWriterPause);
    }
  }
}

bool AccessLog::drainAll(bool stopping) {
  bool any = false;
  slots_.forEach([&](Slot& slot) {
    iovec pieces[2];
    std::size_t size = slot.ring.pending(pieces);
    if (size == 0) return;
    any = true;
    // Each buffer's bytes go out whole before the next buffer's, so that lines of two workers never mix.
    for (const iovec& piece : pieces) {
      if (piece.iov_len == 0) continue;
      if (!writeAll(static_cast<const char*>(piece.iov_base), piece.iov_len, stopping)) {
        // Stopping, and the destination takes nothing: what is left is dropped.
        any = false;
        break;
      }
    }
    std::size_t lines = 0;
    for (const iovec& piece : pieces)
      lines += static_cast<std::size_t>(std::count(static_cast<const char*>(piece.iov_base),
                                                   static_cast<const char*>(piece.iov_base) + piece.iov_len,
                                                   '\n'));
    written_.fetch_add(lines, std::memory_order_relaxed);
    slot.ring.consume(size);
  });
  return any;
}

bool AccessLog::writeAll(const char* data, std::size_t size, bool stopping) {
  auto giveUp = std::chrono::steady_clock::now() + kStopWait;
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A slow reader: wait for room; once stopping, not for long.
      if ((stopping || stopping_.load()) && std::chrono::steady_clock::now() >= giveUp) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    // A failing disk: the bytes are lost, and said so once a minute through the drop count.
    return false;
  }
  return true;
}

void AccessLog::reopenNow() {
  if (!ownsFd_) return;
  int fd =
      ::open(settings_.destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) {
    base::log(base::LogLevel::Error, "access log: can't reopen " + settings_.destination + ": " +
                                         std::strerror(errno) + "; writing on to the old file");
    return;
  }
  ::close(fd_);
  fd_ = fd;
}

void AccessLog::reportDropped() {
  auto now = std::chrono::steady_clock::now();
  if (now < nextDropReport_) return;
  std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped == droppedReported_) return;
  base::log(base::LogLevel::Warn, "access log: dropped " + std::to_string(dropped - droppedReported_) +
                                      " lines: the log's destination takes them slower than requests come");
  droppedReported_ = dropped;
  nextDropReport_ = now + kDropReportInterval;
}

}  // namespace observe
