#include "web/server/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>

#include "base/logger.hpp"

namespace web {

namespace {

thread_local EventLoop* runningLoop = nullptr;

std::string failure(std::string_view call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

// epoll_wait's timeout for a wait until `until`: rounded up, so that a wait never ends just before it.
int timeoutUntil(SteadyTime until) noexcept {
  if (until == SteadyTime::max()) return -1;
  SteadyTime now = std::chrono::steady_clock::now();
  if (until <= now) return 0;
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

void runLogged(EventLoop::Work& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    try {
      base::log(std::string("http: event loop work failed: ") + e.what());
    } catch (...) {
      // Out of memory even for the log line: the loop goes on.
    }
  } catch (...) {
    try {
      base::log("http: event loop work failed: unknown exception");
    } catch (...) {
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::open() {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return std::unexpected(failure("epoll_create1", errno));
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    int error = errno;
    ::close(epollFd);
    return std::unexpected(failure("eventfd", error));
  }
  // Level-triggered: the wake-up stays readable until the loop has read it, just before taking the work.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
    int error = errno;
    ::close(wakeFd);
    ::close(epollFd);
    return std::unexpected(failure("epoll_ctl", error));
  }
  return std::unique_ptr<EventLoop>(new EventLoop(epollFd, wakeFd));
}

EventLoop::~EventLoop() {
  ::close(wake_);
  ::close(epoll_);
}

std::expected<void, std::string> EventLoop::watch(int fd, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
    return std::unexpected(failure("epoll_ctl", errno));
  return {};
}

std::expected<void, std::string> EventLoop::watchReadable(int fd, void* tag, bool exclusive) {
  epoll_event event{};
  event.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
  event.data.ptr = tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
    return std::unexpected(failure("epoll_ctl", errno));
  return {};
}

void EventLoop::unwatch(int fd) noexcept {
  epoll_event ignored{};
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &ignored);
}

void EventLoop::post(Work work) {
  if (runningLoop == this) {
    local_.push_back(std::move(work));
    return;
  }
  bool first;
  {
    std::lock_guard lock(remoteMutex_);
    first = remote_.empty();
    remote_.push_back(std::move(work));
  }
  // Only the first waiting piece wakes the loop: it takes all that waits at once, after reading the wake-up,
  // so work posted after that take writes again.
  if (first) {
    std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

EventLoop::Running::Running(EventLoop& loop) noexcept : outer_(runningLoop) { runningLoop = &loop; }

EventLoop::Running::~Running() { runningLoop = outer_; }

std::expected<std::span<const epoll_event>, std::string> EventLoop::wait(SteadyTime until) {
  int timeout = local_.empty() && taken_.empty() ? timeoutUntil(until) : 0;
  int n = ::epoll_wait(epoll_, events_, kReadinessBatch, timeout);
  if (n < 0) {
    if (errno == EINTR) return std::span<const epoll_event>();
    return std::unexpected(failure("epoll_wait", errno));
  }
  for (int i = 0; i < n; ++i) {
    if (events_[i].data.ptr != nullptr) continue;
    events_[i] = events_[--n];
    takeRemote();
    break;
  }
  return std::span<const epoll_event>(events_, static_cast<std::size_t>(n));
}

void EventLoop::takeRemote() {
  // Work taken before and not run yet keeps the wake-up unread, so the next wait comes back for the rest.
  if (!taken_.empty()) return;
  std::uint64_t count = 0;
  while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(remoteMutex_);
  taken_.swap(remote_);
}

void EventLoop::runPosted() noexcept {
  for (std::vector<Work>* waiting : {&taken_, &local_}) {
    if (waiting->empty()) continue;
    running_.swap(*waiting);
    for (Work& work : running_) runLogged(work);
    running_.clear();
  }
}

}  // namespace web
