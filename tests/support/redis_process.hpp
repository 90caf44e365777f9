#pragma once
// A redis-server of the test's own on 127.0.0.1, without persistence, that can be stopped, started again,
// and hung (SIGSTOP) like a store that stops answering.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

class RedisProcess {
 public:
  // `arguments` are added to the command line (TLS, ACL users); `password` is the default user's
  // (requirepass), also used by ask().
  explicit RedisProcess(std::vector<std::string> arguments = {}, std::string password = "");
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // Whether redis-server is installed (scripts/install-deps.sh test installs it).
  static bool installed();
  static const char* binary();

  int port() const { return port_; }
  // Starts the server and waits (bounded) until it takes connections on port().
  bool start();
  // Kills it; it keeps nothing.
  void stop();
  // Stops and continues it: the connections stay open, nothing answers in between.
  void hang() const;
  void wakeUp() const;

  // A command's reply as text (a string, a number, or "(nil)"), asked in `database`.
  std::string ask(const std::string& command, int database = 0) const;

 private:
  std::vector<std::string> arguments_;
  std::string password_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
