#include "base/loop_turn.hpp"

namespace base {

namespace {
thread_local LoopTurn* currentTurn = nullptr;
}

LoopTurn::LoopTurn() noexcept : outer_(currentTurn) { currentTurn = this; }

LoopTurn::~LoopTurn() {
  // The turn is over before anyone is told, so that a listener's clean-up can't register with it again.
  currentTurn = outer_;
  while (TurnListener* listener = listeners_) {
    listeners_ = listener->nextListener_;
    listener->nextListener_ = nullptr;
    listener->registered_ = false;
    listener->turnEnded();
  }
}

LoopTurn* LoopTurn::current() noexcept { return currentTurn; }

void LoopTurn::atEnd(TurnListener& listener) noexcept {
  if (listener.registered_) return;
  listener.registered_ = true;
  listener.nextListener_ = listeners_;
  listeners_ = &listener;
}

}  // namespace base
