// Turns of an event loop: who is told when one ends, and which turn is current.
#include "base/loop_turn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class Recorder final : public base::TurnListener {
 public:
  Recorder(std::string& log, char name) : log_(log), name_(name) {}
  void turnEnded() noexcept override { log_.push_back(name_); }

 private:
  std::string& log_;
  char name_;
};

TEST(LoopTurn, EachListenerIsToldOnceAtTheEndLastRegisteredFirst) {
  std::string log;
  Recorder a(log, 'a');
  Recorder b(log, 'b');
  {
    base::LoopTurn turn;
    turn.atEnd(a);
    turn.atEnd(b);
    turn.atEnd(a);
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(log, "ba");
  {
    // Told in one turn, a listener may register with the next one again.
    base::LoopTurn turn;
    turn.atEnd(a);
  }
  EXPECT_EQ(log, "baa");
}

TEST(LoopTurn, CurrentIsTheInnermostTurnOfThisThreadOnly) {
  EXPECT_EQ(base::LoopTurn::current(), nullptr);
  base::LoopTurn outer;
  EXPECT_EQ(base::LoopTurn::current(), &outer);
  {
    base::LoopTurn inner;
    EXPECT_EQ(base::LoopTurn::current(), &inner);
  }
  EXPECT_EQ(base::LoopTurn::current(), &outer);
  base::LoopTurn* seenElsewhere = &outer;
  std::thread([&] { seenElsewhere = base::LoopTurn::current(); }).join();
  EXPECT_EQ(seenElsewhere, nullptr);
}

TEST(LoopTurn, AListenerToldAtTheEndCannotRegisterWithTheEndedTurn) {
  std::string log;
  struct Again final : base::TurnListener {
    std::string& log;
    explicit Again(std::string& l) : log(l) {}
    void turnEnded() noexcept override {
      log.push_back('x');
      if (base::LoopTurn* turn = base::LoopTurn::current()) turn->atEnd(*this);
    }
  } again(log);
  {
    base::LoopTurn outer;
    {
      base::LoopTurn inner;
      inner.atEnd(again);
    }
    // Told as the inner turn ended, it registered with the outer one, which tells it in turn.
    EXPECT_EQ(log, "x");
  }
  EXPECT_EQ(log, "xx");
}

}  // namespace
