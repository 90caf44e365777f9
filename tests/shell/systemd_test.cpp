// The sockets systemd passes in (LISTEN_FDS, LISTEN_PID, descriptor 3) and what is refused, and the
// SHUTDOWN_TIMEOUT setting.
#include "systemd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "service_settings.hpp"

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

TEST(ServiceSettings, ShutdownTimeoutInWholeSeconds) {
  struct Case {
    const char* value;  // nullptr: unset
    long milliseconds;  // -1: refused
  };
  const Case cases[] = {{nullptr, 10'000}, {"", 10'000}, {"0", 0},     {"1", 1'000}, {"3600", 3'600'000},
                        {"3601", -1},      {"-1", -1},   {"10s", -1}, {"1.5", -1}, {" 1", -1}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("SHUTDOWN_TIMEOUT", c.value, 1);
    } else {
      unsetenv("SHUTDOWN_TIMEOUT");
    }
    auto settings = loadServiceSettings();
    std::string label = c.value ? c.value : "(unset)";
    if (c.milliseconds < 0) {
      ASSERT_FALSE(settings) << label;
      EXPECT_EQ(settings.error(), "SHUTDOWN_TIMEOUT: \"" + label +
                                      "\" is not a whole number of seconds from 0 to 3600");
    } else {
      ASSERT_TRUE(settings) << label << ": " << settings.error();
      EXPECT_EQ(settings->shutdownGrace.count(), c.milliseconds) << label;
    }
  }
  unsetenv("SHUTDOWN_TIMEOUT");
}

TEST(ServiceSettings, LogLevelByItsLowerCaseName) {
  struct Case {
    const char* value;                    // nullptr: unset
    std::optional<base::LogLevel> level;  // nothing: refused
  };
  const Case cases[] = {{nullptr, base::LogLevel::Info},  {"", base::LogLevel::Info},
                        {"debug", base::LogLevel::Debug}, {"info", base::LogLevel::Info},
                        {"warn", base::LogLevel::Warn},   {"error", base::LogLevel::Error},
                        {"DEBUG", std::nullopt},          {"warning", std::nullopt},
                        {" info", std::nullopt},          {"2", std::nullopt}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("LOG_LEVEL", c.value, 1);
    } else {
      unsetenv("LOG_LEVEL");
    }
    auto settings = loadServiceSettings();
    std::string label = c.value ? c.value : "(unset)";
    if (!c.level) {
      ASSERT_FALSE(settings) << label;
      EXPECT_EQ(settings.error(), "LOG_LEVEL: \"" + label + "\" is not one of debug, info, warn, error");
    } else {
      ASSERT_TRUE(settings) << label << ": " << settings.error();
      EXPECT_EQ(settings->logLevel, *c.level) << label;
    }
  }
  unsetenv("LOG_LEVEL");
}

}  // namespace
