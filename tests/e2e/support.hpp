#pragma once
// Runs the built server binary in a temporary working directory and talks raw HTTP to it over loopback.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A fresh directory, removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The repository's root, from SITE_SOURCE_DIR (set by ctest) or the working directory's ancestors.
std::filesystem::path sourceDir();
// The server binary, from SITE_BINARY (set by ctest).
std::filesystem::path serverBinary();
// A TCP port that was free a moment ago on every interface, probed the way the server binds.
int freePort();

// A listening TCP socket on every interface, IPv6 and IPv4, as systemd opens one for ListenStream=PORT;
// its port was free when it was made. Closed when this goes away.
class ListeningSocket {
 public:
  ListeningSocket();
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The socket a service manager reads its services' notices on (NOTIFY_SOCKET): a datagram socket at a fresh
// path in the temporary directory.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& path() const { return path_; }
  // The next notice ("READY=1", ...), or nullopt when none came within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string path_;
};

// A socket passed to the server as systemd passes one, with its FileDescriptorName= (empty: none).
struct PassedSocket {
  int fd = -1;
  std::string name;
};

// The server process, started in `workDir` with `env` added to (or, with an empty value, removed from) the
// environment. Standard error goes to a file; the process is killed when this goes away, and a sanitizer's
// report found in that file then fails the running test. With `passedSocket`, the process gets that socket
// the way systemd passes one: as descriptor 3, with LISTEN_FDS=1 and LISTEN_PID set to its own process id.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& workDir, const std::map<std::string, std::string>& env,
                int passedSocket = -1);
  // With `passed` as systemd passes several sockets: descriptors 3, 4, ... in that order, LISTEN_FDS
  // counting them and LISTEN_FDNAMES naming them (when any has a name).
  ServerProcess(const std::filesystem::path& workDir, const std::map<std::string, std::string>& env,
                const std::vector<PassedSocket>& passed);
  ~ServerProcess();

  // Starts the server on a free port (PORT added to `env`) and waits until it listens. A start that lost
  // its port to another process in the meantime ("address already in use") is tried again on another port.
  // Null when the server doesn't come up; `why` then holds its standard error.
  static std::unique_ptr<ServerProcess> startListening(const std::filesystem::path& workDir,
                                                       std::map<std::string, std::string> env,
                                                       std::string* why = nullptr);
  // The port given by startListening.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once this process listens on `port` and it accepts connections on 127.0.0.1; false if the process
  // ended or time ran out.
  bool waitUntilListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the process itself holds a socket listening on TCP `port` (another process's listener there
  // doesn't count).
  bool listensOn(int port) const;
  // The exit status once the process has ended (nullopt if it is still running after `limit`).
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int sig) const;
  std::string stderrText() const;
  // Whether standard error holds `text` within `limit` (looked at every 50 ms).
  bool logged(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> logLines() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
  std::filesystem::path stderrPath_;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // first, name compared ignoring case
};

// Sends `raw` (one or more whole requests) to 127.0.0.1:`port` and reads until the peer closes or the
// time runs out; gives everything received.
std::string exchange(int port, const std::string& raw,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
// Splits `received` into responses; a HEAD answer has no body (`headResponses` marks which ones are).
std::vector<HttpResponse> parseResponses(const std::string& received,
                                         const std::vector<bool>& headResponses = {});
// One request on its own connection ("Connection: close" added), parsed.
HttpResponse request(int port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = "");

}  // namespace e2e
