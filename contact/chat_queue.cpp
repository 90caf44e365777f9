/*
 * Sends queued messages part by part, with a pause after each answer. push() files a message;
 * run(), on the queue's own thread, ends those out of time and hands one part at a time to
 * sendPart_. The answer comes back through onAnswer(), which advances or ends the message, sets
 * nextSend_ and wakes run(). The state they share is guarded by mutex_, and callbacks run only
 * with it released, so that they may call the queue themselves.
 */
#include "contact/chat_queue.hpp"

#include <algorithm>
#include <utility>

namespace contact {
namespace {

// The longest sleep of the queue's thread when nothing is due: a bound on how late a missed wake-up is seen.
constexpr std::chrono::seconds kLongestSleep{1};

}  // namespace

// thread_ is declared last, so run() starts only when the other members are ready.
ChatQueue::ChatQueue(SendPart sendPart, Options options)
    : sendPart_(std::move(sendPart)),
      options_(options),
      partial_(options.partialCapacity, options.partialLifetime),
      thread_([this] { run(); }) {}

ChatQueue::~ChatQueue() { close(); }

void ChatQueue::push(std::vector<std::string> parts, Clock::time_point deadline, Done done) {
  {
    std::unique_lock lock(mutex_);
    Message message{std::move(parts), 0, deadline, std::move(done)};
    if (closing_) {  // no thread to end it later
      lock.unlock();
      message.done({End::Stopped, 0, message.parts.size(), {}});
      return;
    }
    // current_ isn't counted: with a capacity of 2, two messages can wait while a third is being
    // sent, and size() is then 3.
    if (waiting_.size() >= options_.capacity)
      refused_.push_back(std::move(message));
    else
      waiting_.push_back(std::move(message));
    dirty_ = true;
  }
  changed_.notify_one();
}

void ChatQueue::stopBy(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (!stopAt_ || deadline < *stopAt_) stopAt_ = deadline;
    dirty_ = true;
  }
  changed_.notify_one();
}

void ChatQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dirty_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t ChatQueue::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + (current_ ? 1 : 0);
}

void ChatQueue::finishLocked(Message& message, End end, std::string failure, Clock::time_point now,
                             std::vector<Finished>& finished) {
  if (message.next > 0) partial_.note(message.parts, message.next, now);
  finished.push_back(
      {std::move(message.done), {end, message.next, message.parts.size(), std::move(failure)}});
}

void ChatQueue::runAll(std::vector<Finished>& finished) {
  for (Finished& one : finished) one.done(std::move(one.outcome));
  finished.clear();
}

void ChatQueue::run() {
  std::vector<Finished> finished;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Cleared under the lock before the state is read: a change made while the lock is released
    // below sets it again, and the wait then returns at once.
    dirty_ = false;
    Clock::time_point now = Clock::now();
    for (Message& message : refused_) finishLocked(message, End::Full, {}, now, finished);
    refused_.clear();

    if (closing_ || (stopAt_ && now >= *stopAt_)) {
      for (Message& message : waiting_) finishLocked(message, End::Stopped, {}, now, finished);
      waiting_.clear();
      // A message with a part in flight is left alone, since onAnswer() still needs current_.
      if (current_ && !inFlight_) {
        finishLocked(*current_, End::Stopped, {}, now, finished);
        current_.reset();
      }
      if (closing_) break;
    }

    // A message whose deadline comes too soon after the next part could go ends now rather than at its
    // deadline.
    Clock::time_point soonest = std::max(now, nextSend_) + options_.leastTimeLeft;
    if (current_ && !inFlight_ && current_->deadline < soonest) {
      finishLocked(*current_, End::TimeUp, {}, now, finished);
      current_.reset();
    }
    std::erase_if(waiting_, [&](Message& message) {
      if (message.deadline >= soonest) return false;
      finishLocked(message, End::TimeUp, {}, now, finished);
      return true;
    });

    if (!inFlight_ && now >= nextSend_) {
      if (!current_ && !waiting_.empty()) {
        current_ = std::move(waiting_.front());
        waiting_.pop_front();
        // A second try of a message only partly sent goes on where the first one stopped.
        current_->next = partial_.arrived(current_->parts, now);
      }
      if (current_) {
        // Set before unlocking, as the answer may come on another thread before sendPart_ returns.
        // The part is copied for the same reason: onAnswer() may drop current_ meanwhile.
        inFlight_ = true;
        std::string part = current_->parts[current_->next];
        Clock::time_point deadline = current_->deadline;
        lock.unlock();
        runAll(finished);
        sendPart_(part, deadline, [this](PartResult result) { onAnswer(std::move(result)); });
        lock.lock();
        continue;
      }
    }

    if (!finished.empty()) {
      lock.unlock();
      runAll(finished);
      lock.lock();
      continue;
    }
    Clock::time_point wake = now + kLongestSleep;
    // nextSend_ counts only when there is something to send, and stopAt_ only while it is ahead: a
    // moment already past would end the wait at once, over and over.
    if (!inFlight_ && (current_ || !waiting_.empty())) wake = std::min(wake, nextSend_);
    if (current_ && !inFlight_) wake = std::min(wake, current_->deadline - options_.leastTimeLeft);
    for (const Message& message : waiting_) wake = std::min(wake, message.deadline - options_.leastTimeLeft);
    if (stopAt_ && *stopAt_ > now) wake = std::min(wake, *stopAt_);
    changed_.wait_until(lock, wake, [this] { return dirty_; });
  }
  lock.unlock();
  runAll(finished);
}

void ChatQueue::onAnswer(PartResult result) {
  std::vector<Finished> finished;
  {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    inFlight_ = false;
    nextSend_ = now + options_.interval;
    if (!current_) return;  // cannot happen: a part in flight always has its message
    Message& message = *current_;
    if (result) {
      if (++message.next == message.parts.size()) {
        finishLocked(message, End::Arrived, {}, now, finished);
        current_.reset();
      }
    } else if (result.error().cutOff) {
      finishLocked(message, End::Stopped, {}, now, finished);
      current_.reset();
    } else if (result.error().retryAfter &&
               now + *result.error().retryAfter + options_.leastTimeLeft <= message.deadline) {
      // Refused for now: the same part goes again once the service's wait is over, and nothing else before.
      nextSend_ = std::max(nextSend_, now + *result.error().retryAfter);
    } else {
      // A wait that is too long ends here as well: 30 s of wait and a leastTimeLeft of 2 s need a
      // deadline at least 32 s away.
      finishLocked(message, End::PartFailed, std::move(result.error().message), now, finished);
      current_.reset();
    }
    dirty_ = true;
  }
  changed_.notify_one();
  runAll(finished);
}

}  // namespace contact
