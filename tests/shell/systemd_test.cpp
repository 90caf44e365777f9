// The sockets systemd passes in (LISTEN_FDS, LISTEN_PID, descriptor 3) and what is refused.
#include "systemd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr int kFirstPassed = 3;  // SD_LISTEN_FDS_START

// Puts `fd` (or nothing, with -1) at descriptor 3 and the variables for `count` passed sockets into the
// environment, as systemd does for this process; undoes both afterwards.
class PassedSockets {
 public:
  PassedSockets(int fd, int count, bool forThisProcess = true) {
    saved_ = ::fcntl(kFirstPassed, F_DUPFD_CLOEXEC, 10);
    ::close(kFirstPassed);
    if (fd >= 0) ::dup2(fd, kFirstPassed);
    setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
    setenv("LISTEN_PID", std::to_string(forThisProcess ? ::getpid() : ::getpid() + 1).c_str(), 1);
  }
  ~PassedSockets() {
    ::close(kFirstPassed);
    if (saved_ >= 0) {
      ::dup2(saved_, kFirstPassed);
      ::close(saved_);
    }
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
  }
  PassedSockets(const PassedSockets&) = delete;
  PassedSockets& operator=(const PassedSockets&) = delete;

 private:
  int saved_ = -1;
};

int tcpSocket(bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (listening) ::listen(fd, 4);
  return fd;
}

TEST(SocketFromSystemd, NoneWithoutTheVariables) {
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  auto passed = socketFromSystemd();
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(*passed, std::nullopt);
}

TEST(SocketFromSystemd, TakesOneListeningSocketAndClearsTheVariables) {
  int fd = tcpSocket(true);
  {
    PassedSockets passing(fd, 1);
    auto passed = socketFromSystemd();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(*passed, kFirstPassed);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr) << "a child would take the socket for its own";
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  }
  ::close(fd);
}

TEST(SocketFromSystemd, SocketsMeantForAnotherProcessAreNotTaken) {
  int fd = tcpSocket(true);
  {
    PassedSockets passing(fd, 1, false);
    auto passed = socketFromSystemd();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(*passed, std::nullopt);
  }
  ::close(fd);
}

TEST(SocketFromSystemd, RefusesWhatIsNotOneListeningStreamSocket) {
  struct Case {
    std::string name;
    int fd;
    int count;
    std::string error;
  };
  int connected = tcpSocket(false);
  int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int listening = tcpSocket(true);
  const Case cases[] = {
      {"a socket that isn't listening", connected, 1,
       "systemd socket activation: the passed descriptor is not a listening stream socket"},
      {"a datagram socket", datagram, 1,
       "systemd socket activation: the passed descriptor is not a listening stream socket"},
      {"two sockets", listening, 2, "systemd socket activation: 2 sockets passed, one listening TCP socket expected"},
  };
  for (const Case& c : cases) {
    PassedSockets passing(c.fd, c.count);
    auto passed = socketFromSystemd();
    ASSERT_FALSE(passed) << c.name;
    EXPECT_EQ(passed.error(), c.error) << c.name;
  }
  ::close(connected);
  ::close(datagram);
  ::close(listening);
}

}  // namespace
