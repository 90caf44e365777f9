#include "web/server/stop_signals.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace web {

namespace {

// Servers that stop on signals at once in one process: one, or a few in tests.
constexpr std::size_t kMaxRegistrations = 64;
constexpr std::array<int, 2> kStopSignals{SIGTERM, SIGINT};

// Each slot's eventfd is made on its first use and kept for the process's life, so that the handler can
// never write to a descriptor closed (and perhaps reused) under it.
struct Slot {
  int fd = -1;  // written under registrationMutex before `active` is set
  std::atomic<bool> active{false};
};
std::array<Slot, kMaxRegistrations> slots;
std::mutex registrationMutex;
std::size_t registrationCount = 0;
struct sigaction previous[kStopSignals.size()];

void onStopSignal(int) {
  int savedErrno = errno;
  std::uint64_t one = 1;
  for (Slot& slot : slots)
    if (slot.active.load(std::memory_order_acquire)) {
      [[maybe_unused]] ssize_t written = ::write(slot.fd, &one, sizeof one);
    }
  errno = savedErrno;
}

}  // namespace

std::expected<StopSignals, std::string> StopSignals::open() {
  std::lock_guard lock(registrationMutex);
  std::size_t index = 0;
  while (index < slots.size() && slots[index].active.load()) ++index;
  if (index == slots.size()) return std::unexpected(std::string("signals: too many servers stop on signals"));
  Slot& slot = slots[index];
  if (slot.fd < 0) {
    slot.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (slot.fd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  } else {
    std::uint64_t stale = 0;  // a signal meant for the slot's last registration
    [[maybe_unused]] ssize_t read = ::read(slot.fd, &stale, sizeof stale);
  }
  slot.active.store(true, std::memory_order_release);
  if (registrationCount++ == 0) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &action, &previous[i]);
  }
  return StopSignals(index);
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : slot_(other.slot_), owns_(std::exchange(other.owns_, false)) {}

StopSignals::~StopSignals() {
  if (!owns_) return;
  std::lock_guard lock(registrationMutex);
  slots[slot_].active.store(false, std::memory_order_release);
  if (--registrationCount == 0)
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &previous[i], nullptr);
}

int StopSignals::fd() const noexcept { return slots[slot_].fd; }

}  // namespace web
