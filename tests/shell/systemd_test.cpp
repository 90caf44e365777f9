// The sockets systemd passes in (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES, descriptors from 3) and what is
// refused.
#include "systemd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kFirstPassed = 3;   // SD_LISTEN_FDS_START
constexpr int kOutOfTheWay = 20;  // above every descriptor a test passes

// Puts `fds` (-1: nothing) at descriptors 3, 4, ... and the variables for `count` passed sockets with
// `names` (none when empty) into the environment, as systemd does for this process; undoes both afterwards.
class PassedSockets {
 public:
  // `count` is only what LISTEN_FDS announces, while `fds` decides which descriptors are filled.
  // The two may differ, so a test can have an open descriptor that isn't announced.
  PassedSockets(std::vector<int> fds, int count, std::string names = "", bool forThisProcess = true)
      : count_(static_cast<int>(fds.size())) {
    // Copied out of the way first: a socket may itself sit at one of the descriptors it is to take.
    std::vector<int> copies;
    // With sockets {4, 3}, putting 4 at descriptor 3 directly would overwrite the socket still due
    // at 4. An entry of -1 stays in the list so that indexes keep matching descriptors.
    for (int fd : fds) copies.push_back(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, kOutOfTheWay) : -1);
    for (int i = 0; i < count_; ++i) {
      // Whatever the test program had open here is kept as a duplicate at 20 or above. The result
      // is -1 when nothing was open, which the destructor reads as nothing to restore.
      saved_.push_back(::fcntl(kFirstPassed + i, F_DUPFD_CLOEXEC, kOutOfTheWay));
      ::close(kFirstPassed + i);
      const int copy = copies[static_cast<std::size_t>(i)];
      // dup2 doesn't carry close-on-exec over to the new descriptor, so the passed socket would
      // survive an exec.
      if (copy >= 0) {
        ::dup2(copy, kFirstPassed + i);
        ::close(copy);
      }
    }
    setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
    // The next process ID stands for another process; it only has to differ from our own.
    setenv("LISTEN_PID", std::to_string(forThisProcess ? ::getpid() : ::getpid() + 1).c_str(), 1);
    if (!names.empty()) setenv("LISTEN_FDNAMES", names.c_str(), 1);
  }
  PassedSockets(int fd, int count, bool forThisProcess = true)
      : PassedSockets(std::vector<int>{fd}, count, "", forThisProcess) {}
  // Closes the descriptors whether or not the code under test took them, then puts back what was
  // there before. Slots that were empty stay closed.
  ~PassedSockets() {
    for (int i = 0; i < count_; ++i) {
      ::close(kFirstPassed + i);
      if (saved_[static_cast<std::size_t>(i)] >= 0) {
        ::dup2(saved_[static_cast<std::size_t>(i)], kFirstPassed + i);
        ::close(saved_[static_cast<std::size_t>(i)]);
      }
    }
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    // The constructor sets the names only when there are some, so names left behind here would
    // leak into a later case that means to have none.
    unsetenv("LISTEN_FDNAMES");
  }
  // A copy would close and restore the same descriptors a second time.
  PassedSockets(const PassedSockets&) = delete;
  PassedSockets& operator=(const PassedSockets&) = delete;

 private:
  // How many descriptors from 3 were replaced, which isn't necessarily the number announced in
  // LISTEN_FDS.
  int count_;
  // Entry i belongs to descriptor 3 + i; -1 where nothing was open.
  std::vector<int> saved_;
};

// The port stays 0, so the kernel picks a free one and several of these sockets can exist side by
// side. Without `listening` the result is a bound stream socket that accepts no connections.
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
  // Cleared first, since the test program may itself have been started with these variables set.
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  auto passed = socketsFromSystemd();
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->http, std::nullopt);
  EXPECT_EQ(passed->https, std::nullopt);
}

TEST(SocketFromSystemd, TakesOneListeningSocketAndClearsTheVariables) {
  int fd = tcpSocket(true);
  {
    // The inner block ends the guard before fd is closed. fd may itself be descriptor 3: closed
    // earlier, it would be reopened from the saved duplicate and left open.
    PassedSockets passing(fd, 1);
    auto passed = socketsFromSystemd();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(passed->http, kFirstPassed);
    EXPECT_EQ(passed->https, std::nullopt);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr) << "a child would take the socket for its own";
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  }
  ::close(fd);
}

TEST(SocketFromSystemd, SocketsMeantForAnotherProcessAreNotTaken) {
  int fd = tcpSocket(true);
  {
    // The socket does sit at descriptor 3, but LISTEN_PID names another process. That counts as
    // nothing passed, not as an error.
    PassedSockets passing(fd, 1, false);
    auto passed = socketsFromSystemd();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(passed->http, std::nullopt);
    EXPECT_EQ(passed->https, std::nullopt);
  }
  ::close(fd);
}

// Each socket by its name, in whatever order the units list them; one socket not named https is the plain
// one, as before sockets had names (systemd names it after its unit by default).
TEST(SocketFromSystemd, TakesEachSocketByItsName) {
  struct Case {
    std::string names;
    int count;
    std::optional<int> http;
    std::optional<int> https;
  };
  // The n-th name belongs to the n-th descriptor from 3: with "https:http", https is 3 and http is
  // 4. A lone socket is taken as http whatever its name, unless that is https.
  const Case cases[] = {
      {"http:https", 2, kFirstPassed, kFirstPassed + 1},
      {"https:http", 2, kFirstPassed + 1, kFirstPassed},
      {"https", 1, std::nullopt, kFirstPassed},
      {"http", 1, kFirstPassed, std::nullopt},
      {"tarnwickholt.socket", 1, kFirstPassed, std::nullopt},
  };
  int first = tcpSocket(true);
  int second = tcpSocket(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    // Both sockets are put in place even when c.count is 1. Descriptor 4 is then open but not
    // announced, and must not show up in the result.
    PassedSockets passing(std::vector<int>{first, second}, c.count, c.names);
    auto passed = socketsFromSystemd();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(passed->http, c.http);
    EXPECT_EQ(passed->https, c.https);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  }
  ::close(first);
  ::close(second);
}

TEST(SocketFromSystemd, RefusesWhatIsNotListeningStreamSocketsByName) {
  struct Case {
    std::string name;
    std::vector<int> fds;
    int count;
    std::string names;
    std::string error;
  };
  // Bound but never set to listen, so it has the right type and fails only for the missing
  // listen().
  int connected = tcpSocket(false);
  int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int listening = tcpSocket(true);
  int other = tcpSocket(true);
  int third = tcpSocket(true);
  // Messages are compared in full, so a change of wording has to be made here as well. A lone
  // socket is refused without a number; with two, the descriptor is given, the second being 3 + 1
  // = 4. Sockets passed without LISTEN_FDNAMES are reported as "unknown".
  const Case cases[] = {
      {"a socket that isn't listening",
       {connected},
       1,
       "",
       "systemd socket activation: the passed descriptor is not a listening stream socket"},
      {"a datagram socket",
       {datagram},
       1,
       "",
       "systemd socket activation: the passed descriptor is not a listening stream socket"},
      {"the second of two isn't listening",
       {listening, connected},
       2,
       "http:https",
       "systemd socket activation: passed descriptor 4 is not a listening stream socket"},
      {"two sockets without names",
       {listening, other},
       2,
       "",
       "systemd socket activation: a passed socket is named \"unknown\"; with two, name them http and https "
       "(FileDescriptorName=)"},
      {"a name of its own",
       {listening, other},
       2,
       "http:admin",
       "systemd socket activation: a passed socket is named \"admin\"; with two, name them http and https "
       "(FileDescriptorName=)"},
      {"one name twice",
       {listening, other},
       2,
       "https:https",
       "systemd socket activation: two passed sockets are named https"},
      {"three sockets",
       {listening, other, third},
       3,
       "http:https:x",
       "systemd socket activation: 3 sockets passed, at most one named http and one named https expected"},
  };
  for (const Case& c : cases) {
    // Built and destroyed within each pass of the loop, so every case starts from the original
    // descriptors and without the previous case's variables.
    PassedSockets passing(c.fds, c.count, c.names);
    auto passed = socketsFromSystemd();
    // Has to be fatal: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(passed) << c.name;
    EXPECT_EQ(passed.error(), c.error) << c.name;
  }
  ::close(connected);
  ::close(datagram);
  ::close(listening);
  ::close(other);
  ::close(third);
}

}  // namespace
