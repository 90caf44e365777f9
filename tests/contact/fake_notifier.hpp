#pragma once
// A notifier that sends nothing anywhere: it keeps each form it is given and answers with the outcome it was
// told, at once, or, once told to hold, only when released and then from a thread of its own, as a real
// backend answers from its own thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contact/notifier.hpp"

namespace contacttest {

class FakeNotifier final : public contact::Notifier {
 public:
  explicit FakeNotifier(contact::SendResult outcome = {}) : outcome_(std::move(outcome)) {}

  // Later sends wait for release() (or stopBy).
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }

  void send(const ContactForm& form, Done done) override {
    std::unique_lock lock(mutex_);
    forms_.push_back(form);
    changed_.notify_all();
    if (held_) {
      waiting_.push_back(std::move(done));
      return;
    }
    contact::SendResult outcome = outcome_;
    lock.unlock();
    done(std::move(outcome));
  }

  void stopBy(std::chrono::steady_clock::time_point) override {
    std::vector<Done> waiting = takeWaiting();
    for (Done& done : waiting) done(std::unexpected(std::string("stopped")));
  }

  // Answers every held send with the outcome, on another thread, and waits until that is done.
  void release() {
    std::vector<Done> waiting = takeWaiting();
    contact::SendResult outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = outcome_;
    }
    std::thread([&] {
      for (Done& done : waiting) done(outcome);
    }).join();
  }

  // Whether `count` sends arrived within a time no healthy test needs.
  bool waitForSends(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return forms_.size() >= count; });
  }

  std::vector<ContactForm> forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
  }

 private:
  std::vector<Done> takeWaiting() {
    std::lock_guard lock(mutex_);
    held_ = false;
    return std::exchange(waiting_, {});
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  contact::SendResult outcome_;
  bool held_ = false;
  std::vector<ContactForm> forms_;
  std::vector<Done> waiting_;
};

}  // namespace contacttest
