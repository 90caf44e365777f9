#pragma once
// One slot of T per thread that uses it, found without a lock after the thread's first use: the worker that
// counts or logs a request writes only its own slot, and a reader visits them all.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace observe {

template <class T>
class PerThread {
 public:
  using Make = std::function<std::unique_ptr<T>()>;
  explicit PerThread(Make make) : make_(std::move(make)), id_(nextId()) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's slot, made at its first call (the one call that takes the lock); null when there is
  // no memory for it.
  T* local() noexcept {
    // Remembers one owner per thread: a thread that used another PerThread<T> in between finds its slot again
    // under the lock.
    thread_local struct {
      std::uint64_t owner = 0;
      T* slot = nullptr;
    } cache;
    if (cache.owner != id_) {
      T* found = find();
      if (found == nullptr) return nullptr;
      cache.slot = found;
      cache.owner = id_;
    }
    return cache.slot;
  }

  // Calls `visit` with every slot there is now. The lock that new slots take is held only to list them, so
  // a slow visit (a write to a slow disk) never holds up a thread's first use.
  template <class Visit>
  void forEach(Visit&& visit) const {
    std::vector<T*> slots;
    {
      std::lock_guard lock(mutex_);
      slots.reserve(slots_.size());
      for (const auto& [thread, slot] : slots_) slots.push_back(slot.get());
    }
    for (T* slot : slots) visit(*slot);
  }

 private:
  static std::uint64_t nextId() noexcept {
    static std::atomic<std::uint64_t> ids{0};
    return ids.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  T* find() noexcept {
    try {
      std::lock_guard lock(mutex_);
      std::thread::id self = std::this_thread::get_id();
      for (const auto& [thread, slot] : slots_)
        if (thread == self) return slot.get();
      slots_.emplace_back(self, make_());
      return slots_.back().second.get();
    } catch (...) {
      return nullptr;
    }
  }

  Make make_;
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<T>>> slots_;
};

}  // namespace observe
