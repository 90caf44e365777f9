// Stop signals reach every server that stops on them, and the process's own handling comes back when the
// last such server is gone.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "web/server/stop_signals.hpp"

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLIN);
}

volatile std::sig_atomic_t ownHandlerCalls = 0;
void ownHandler(int) { ownHandlerCalls = ownHandlerCalls + 1; }

TEST(StopSignals, EachRegistrationSeesTheSignalAndTheEarlierHandlerComesBack) {
  struct sigaction own {};
  own.sa_handler = ownHandler;
  sigemptyset(&own.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, &own, &before), 0);
  {
    auto first = web::StopSignals::open();
    auto second = web::StopSignals::open();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->fd(), second->fd());
    ::raise(SIGTERM);
    EXPECT_TRUE(readable(first->fd()));
    EXPECT_TRUE(readable(second->fd()));
    EXPECT_EQ(ownHandlerCalls, 0);
  }
  // A later registration doesn't see the signal an earlier one was sent.
  {
    auto again = web::StopSignals::open();
    ASSERT_TRUE(again);
    pollfd p{again->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
  ::raise(SIGTERM);
  EXPECT_EQ(ownHandlerCalls, 1);
  ::sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
