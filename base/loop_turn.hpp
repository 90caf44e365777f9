#pragma once
// One turn of a server thread's event loop: a batch of readiness events and all the work they run at once.
// What a handler keeps for the length of a turn (a file one request opened, shared by the next requests for
// it) is let go when the turn ends, so nothing kept this way is older than the turn. The server's workers
// open the turns; handlers run outside one (in tests, or on work resumed later) simply keep nothing.

namespace base {

// Something told when the turn it registered with ends.
class TurnListener {
 public:
  virtual void turnEnded() noexcept = 0;

 protected:
  ~TurnListener() = default;

 private:
  friend class LoopTurn;
  TurnListener* nextListener_ = nullptr;
  bool registered_ = false;
};

class LoopTurn {
 public:
  // Begins a turn on the calling thread (turns nest: an inner one ends first).
  LoopTurn() noexcept;
  // Ends the turn: each registered listener is told once, the last registered first.
  ~LoopTurn();
  LoopTurn(const LoopTurn&) = delete;
  LoopTurn& operator=(const LoopTurn&) = delete;

  // The innermost turn running on the calling thread, or null outside any.
  static LoopTurn* current() noexcept;

  // Has `listener` told when this turn ends; registering again in the same turn changes nothing.
  void atEnd(TurnListener& listener) noexcept;

 private:
  LoopTurn* outer_;
  TurnListener* listeners_ = nullptr;
};

}  // namespace base
