// Turns of an event loop: who is told when one ends, and which turn is current.
#include "web/http/loop_turn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class Recorder final : public web::TurnListener {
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
    web::LoopTurn turn;
    turn.atEnd(a);
    turn.atEnd(b);
    turn.atEnd(a);
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(log, "ba");
  {
    // Told in one turn, a listener may register with the next one again.
    web::LoopTurn turn;
    turn.atEnd(a);
  }
  EXPECT_EQ(log, "baa");
}

TEST(LoopTurn, CurrentIsTheInnermostTurnOfThisThreadOnly) {
  EXPECT_EQ(web::LoopTurn::current(), nullptr);
  web::LoopTurn outer;
  EXPECT_EQ(web::LoopTurn::current(), &outer);
  {
    web::LoopTurn inner;
    EXPECT_EQ(web::LoopTurn::current(), &inner);
  }
  EXPECT_EQ(web::LoopTurn::current(), &outer);
  web::LoopTurn* seenElsewhere = &outer;
  std::thread([&] { seenElsewhere = web::LoopTurn::current(); }).join();
  EXPECT_EQ(seenElsewhere, nullptr);
}

TEST(LoopTurn, AListenerToldAtTheEndCannotRegisterWithTheEndedTurn) {
  std::string log;
  struct Again final : web::TurnListener {
    std::string& log;
    explicit Again(std::string& l) : log(l) {}
    void turnEnded() noexcept override {
      log.push_back('x');
      if (web::LoopTurn* turn = web::LoopTurn::current()) turn->atEnd(*this);
    }
  } again(log);
  {
    web::LoopTurn outer;
    {
      web::LoopTurn inner;
      inner.atEnd(again);
    }
    // Told as the inner turn ended, it registered with the outer one, which tells it in turn.
    EXPECT_EQ(log, "x");
  }
  EXPECT_EQ(log, "xx");
}

}  // namespace
