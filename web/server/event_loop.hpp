#pragma once
// A server thread's event loop: an epoll set of its own, and work posted to it from any thread, which wakes
// it through an eventfd in the same set. One turn is one epoll_wait; the sockets are watched edge-triggered,
// so nothing is re-armed per turn. Internal to web/.

#include <sys/epoll.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "web/server/limits.hpp"

namespace web {

using SteadyTime = std::chrono::steady_clock::time_point;

// Aligned to a cache line, as each loop is written by its own thread and the loops are made together.
class alignas(64) EventLoop {
 public:
  using Work = std::move_only_function<void()>;

  // The epoll set and its wake-up; the failing call's error text when either can't be had.
  static std::expected<std::unique_ptr<EventLoop>, std::string> open();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Reports the readiness of `fd` (in, out, peer shut down; edge-triggered) with `tag`, which must not be
  // null, from now on. Closing `fd` ends it.
  std::expected<void, std::string> watch(int fd, void* tag);
  // Reports `fd` readable with `tag` for as long as it is (level-triggered). With `exclusive`, a readiness
  // that several loops watch wakes one waiting loop rather than all (a shared listener).
  std::expected<void, std::string> watchReadable(int fd, void* tag, bool exclusive);
  // Stops reporting `fd`.
  void unwatch(int fd) noexcept;

  // Runs `work` on the loop's thread in a coming turn. Thread-safe: from another thread it takes a lock and
  // wakes the loop if it was the first work waiting; from the loop's own thread (see Running) neither.
  void post(Work work);

  // Marks the calling thread as the one running the loop for as long as it lives.
  class Running {
   public:
    explicit Running(EventLoop& loop) noexcept;
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    EventLoop* outer_;
  };

  // Waits until a watched descriptor is ready, work is posted, or `until` has come (without waiting while
  // work is waiting), and gives the readiness events (at most kReadinessBatch; valid until the next wait).
  // An interrupted wait gives none; any other failure its text.
  std::expected<std::span<const epoll_event>, std::string> wait(SteadyTime until);

  // Runs the work posted before the last wait and since, in order of posting per thread; work that it posts
  // in turn waits for the next call. A failure of one piece is logged and the rest still runs.
  void runPosted() noexcept;
  // Whether work posted from the loop's own thread is waiting.
  bool hasPosted() const noexcept { return !local_.empty(); }

 private:
  EventLoop(int epollFd, int wakeFd) noexcept : epoll_(epollFd), wake_(wakeFd) {}
  void takeRemote();

  int epoll_;
  int wake_;  // an eventfd, readable while work from other threads waits
  epoll_event events_[kReadinessBatch];
  std::vector<Work> local_;    // posted from the loop's own thread
  std::vector<Work> taken_;    // posted from other threads, taken at the last wake-up
  std::vector<Work> running_;  // the batch runPosted is running
  std::mutex remoteMutex_;
  std::vector<Work> remote_;  // posted from other threads, guarded by remoteMutex_
};

}  // namespace web
