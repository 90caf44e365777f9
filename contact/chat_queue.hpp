#pragma once
// The messages to one chat, sent in the order they were handed over, one part at a time, at the pace the chat
// service allows: the next part goes only an interval after the answer to the one before, all parts of one
// message go before any part of the next, and a "wait this long" from the service is honoured while the
// message's own time lasts. The queue runs on a thread of its own; the sends themselves are the sender's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contact/partial_messages.hpp"

namespace contact {

// Why one part did not reach the chat.
struct PartFailure {
  std::string message;  // in the sender's words
  std::optional<std::chrono::milliseconds>
      retryAfter;       // the service refused it for now: try again after this
  bool cutOff = false;  // a stop ended it
};
using PartResult = std::expected<void, PartFailure>;

class ChatQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using PartDone = std::function<void(PartResult)>;
  // Sends one part, to be over by `deadline`, and calls `done` exactly once, on any thread but never from
  // within this call.
  using SendPart = std::function<void(const std::string& part, Clock::time_point deadline, PartDone done)>;

  // How a message ended.
  enum class End : std::uint8_t {
    Arrived,     // every part is in the chat
    PartFailed,  // a part failed (or the service's wait would pass the message's deadline): `failure`
    Full,        // refused at once: too many messages were waiting
    TimeUp,      // its deadline came too near before its turn, or before its next part's
    Stopped,     // a stop ended it
  };
  struct Outcome {
    End end = End::Arrived;
    std::size_t arrived = 0;  // parts in the chat, those of an earlier try of the same message included
    std::size_t parts = 0;
    std::string failure;  // for PartFailed
  };
  using Done = std::function<void(Outcome)>;

  struct Options {
    std::chrono::milliseconds interval;  // from one part's answer to the next part's send
    // A part goes only with this much of its message's time left; with less, the message ends as TimeUp.
    std::chrono::milliseconds leastTimeLeft;
    std::size_t capacity;             // messages waiting at most; beyond, a message is refused
    std::size_t partialCapacity;      // messages only partly sent that are remembered
    Clock::duration partialLifetime;  // for this long
  };

  // Starts the queue's thread; `sendPart` must stay usable until close().
  ChatQueue(SendPart sendPart, Options options);
  // close(). Every part handed to the sender must have been answered by then.
  ~ChatQueue();
  ChatQueue(const ChatQueue&) = delete;
  ChatQueue& operator=(const ChatQueue&) = delete;

  // Puts a message of `parts` (at least one) at the end of the queue; it must be over by `deadline`. `done`
  // is called exactly once, on the queue's thread or the sender's, never from within this call. A second
  // try of a message only partly sent before (the same parts) sends only those still missing. After close(),
  // the message ends as Stopped at once. Thread-safe.
  void push(std::vector<std::string> parts, Clock::time_point deadline, Done done);

  // From `deadline` on, every message still waiting ends as Stopped, and so does every later one; a part on
  // its way ends by its answer (the sender is stopped by its own owner). Thread-safe.
  void stopBy(Clock::time_point deadline);

  // Ends every message waiting as Stopped, and later ones too, and joins the queue's thread; a part on its
  // way still ends its message when answered. Thread-safe; once is enough.
  void close();

  // How many messages are waiting or on their way. Thread-safe.
  std::size_t size() const;

 private:
  struct Message {
    std::vector<std::string> parts;
    std::size_t next = 0;  // the first part not in the chat
    Clock::time_point deadline;
    Done done;
  };
  struct Finished {
    Done done;
    Outcome outcome;
  };

  void run();
  void onAnswer(PartResult result);
  // Ends `message` as `end`, noting what arrived; the callback is run later, outside the lock.
  void finishLocked(Message& message, End end, std::string failure, Clock::time_point now,
                    std::vector<Finished>& finished);
  static void runAll(std::vector<Finished>& finished);

  const SendPart sendPart_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool dirty_ = false;                       // guarded by mutex_: something changed since the thread looked
  std::deque<Message> waiting_;              // guarded by mutex_
  std::vector<Message> refused_;             // guarded by mutex_: to be ended as Full by the thread
  std::optional<Message> current_;           // guarded by mutex_: the message whose parts are going out
  bool inFlight_ = false;                    // guarded by mutex_: a part of current_ awaits its answer
  Clock::time_point nextSend_{};             // guarded by mutex_: no part goes before this
  std::optional<Clock::time_point> stopAt_;  // guarded by mutex_
  bool closing_ = false;                     // guarded by mutex_
  PartialMessages partial_;                  // guarded by mutex_
  std::thread thread_;
};

}  // namespace contact
