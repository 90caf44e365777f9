/*
 * Runs a server binary as a child process and drives it from tests over loopback. The
 * ServerProcess constructor prepares arguments and environment, forks and execs; startListening
 * adds a free port, and waitUntilListening polls until that child itself owns the listener. The
 * child's standard error goes to a file that stderrText, logged, logLines and the destructor's
 * sanitizer check read again on each call. The exit status is collected once and kept in status_,
 * which tells the destructor whether there is still a process to kill. On the HTTP side, request
 * builds one raw message, exchange carries it and parseResponses splits what came back.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/loopback.hpp"

extern char** environ;

namespace e2e {

namespace {

// How the sanitizers' reports begin (UndefinedBehaviorSanitizer's after the source position).
constexpr std::string_view kSanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                  "WARNING: ThreadSanitizer", ": runtime error: "};

// The socket inodes among the descriptors of process `pid` ("socket:[123]" links give 123).
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // With the error_code overload, a process that is gone gives an empty loop here instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor can be closed between the listing and this read; ec is then set and the entry
    // is passed over.
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // For "socket:[123]", 12 characters long, substr(8, 3) leaves "123".
    if (!ec && target.starts_with("socket:[") && target.ends_with(']'))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Whether process `pid` itself holds a TCP socket listening on `port`. A connection alone doesn't tell: in
// the moment between the probe for a free port and the server's bind, another test's listener can take it.
// Sockets this test process holds too are left out: the child has them only until its exec closes them.
bool processListensOn(pid_t pid, int port) {
  std::set<std::string> inodes = socketInodes(pid);
  // This also leaves out a listening socket the test passed on and still holds itself, since both
  // processes then show the same inode.
  for (const std::string& inherited : socketInodes(::getpid())) inodes.erase(inherited);
  if (inodes.empty()) return false;
  // These tables list the sockets of the whole network namespace, not of one process, so a row
  // counts only when its inode is among the process's own. A listener on an IPv6 socket that takes
  // IPv4 too appears only in tcp6.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
      // is 8080.
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode)) return true;
    }
  }
  return false;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name is already taken, and another number is tried;
  // any other failure throws and ends the loop.
  for (;;) {
    path_ = base / ("site-e2e-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // An exception leaving a destructor would end the whole test program, so a failed removal is
  // ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the server can be told to read it.
  std::ofstream(file, std::ios::binary) << content;
}

std::filesystem::path sourceDir() {
  if (const char* dir = std::getenv("SITE_SOURCE_DIR")) return dir;
  auto p = std::filesystem::current_path();
  // Both names must be present, so a subdirectory that has only one of them is passed over. The
  // root directory itself is not looked at.
  while (!p.empty() && p != p.root_path()) {
    if (std::filesystem::exists(p / "templates") && std::filesystem::exists(p / "CMakeLists.txt")) return p;
    p = p.parent_path();
  }
  throw std::runtime_error("can't find the source directory; set SITE_SOURCE_DIR");
}

std::filesystem::path serverBinary() {
  if (const char* bin = std::getenv("SITE_BINARY")) return bin;
  throw std::runtime_error("SITE_BINARY is not set");
}

int freePort() { return testsupport::freeDualStackPort(); }

ListeningSocket::ListeningSocket() {
  // Bound to port 0, the kernel picks a free port: no other process can take it between a probe and the bind.
  fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Turning IPV6_V6ONLY off lets this one socket take IPv4 connections as well; it has to be done
  // before the bind.
  int off = 0;
  ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t length = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("can't open a listening socket: " + why);
  }
  // getsockname has replaced the requested port 0 with the one the kernel chose, in network byte
  // order.
  port_ = ntohs(a.sin6_port);
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

NotifySocket::NotifySocket() {
  std::random_device rd;
  path_ = (std::filesystem::temp_directory_path() / ("site-e2e-notify-" + std::to_string(rd()))).string();
  // Datagrams keep their boundaries, so one recv in next() gives exactly one notice, never two run
  // together.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating null has to fit too, hence >=: a path exactly as long as sun_path is refused.
  if (path_.size() >= sizeof a.sun_path) throw std::runtime_error("temporary directory path too long");
  std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("can't open the notify socket: ") + std::strerror(errno));
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // Zero means the time ran out and a negative value a failed or interrupted wait; both read as no
  // notice.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[4096];
  // A datagram longer than the buffer is cut to 4096 bytes. An empty one gives an empty string,
  // which differs from nullopt.
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  std::string notice(buf, static_cast<std::size_t>(n));
  while (!notice.empty() && notice.back() == '\n') notice.pop_back();
  return notice;
}

// A negative descriptor becomes an empty list, so no LISTEN_ variables are added; a real one is
// passed without a name, so LISTEN_FDNAMES is not added.
ServerProcess::ServerProcess(const std::filesystem::path& workDir,
                             const std::map<std::string, std::string>& env, int passedSocket)
    : ServerProcess(
          workDir, env,
          passedSocket >= 0 ? std::vector<PassedSocket>{{passedSocket, ""}} : std::vector<PassedSocket>{}) {}

ServerProcess::ServerProcess(const std::filesystem::path& workDir,
                             const std::map<std::string, std::string>& env,
                             const std::vector<PassedSocket>& passed) {
  stderrPath_ = workDir / "server.stderr";
  std::vector<std::string> entries;
  // Every variable named in `env` is dropped from the inherited ones first. That keeps a name from
  // appearing twice, and makes an empty value a removal, as the loop below doesn't add it back.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) entries.push_back(name + "=" + value);
  // The child's process id is known only after the fork, where nothing may allocate: room for it is made
  // here.
  constexpr std::string_view kListenPid = "LISTEN_PID=";
  constexpr int kFirstPassed = 3;  // SD_LISTEN_FDS_START
  // Where the passed sockets wait in the child while descriptors 3, 4, ... are filled: above any of them.
  constexpr int kParkedFrom = 64;
  // Kept as an index because a later push_back may move the strings. The value matters only when
  // sockets are passed.
  std::size_t listenPidEntry = entries.size();
  if (!passed.empty()) {
    entries.push_back("LISTEN_FDS=" + std::to_string(passed.size()));
    std::string names;
    bool named = false;
    for (std::size_t i = 0; i < passed.size(); ++i) {
      // An unnamed socket still takes its place in the list: the names "web" and "" give "web:".
      names += (i == 0 ? "" : ":") + passed[i].name;
      named = named || !passed[i].name.empty();
    }
    if (named) entries.push_back("LISTEN_FDNAMES=" + names);
    listenPidEntry = entries.size();
    // The 20 null bytes are room for the digits the child writes over them.
    entries.push_back(std::string(kListenPid) + std::string(20, '\0'));
  }
  std::vector<int> passedFds;
  for (const PassedSocket& socket : passed) passedFds.push_back(socket.fd);
  // These pointers lead into the strings of `entries`, so nothing may be added to that vector from
  // here on.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Looked up before the fork, so that a missing SITE_BINARY throws in the test and not in a child
  // process.
  std::string binary = serverBinary().string();

  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves through _exit, which skips the exit handlers and stream flushing it shares
    // with the test program. Its codes tell the steps apart: 126 for the directory, 125 for the
    // passed sockets, 127 for the exec. Relative paths used after this line are resolved inside
    // workDir.
    if (::chdir(workDir.c_str()) != 0) _exit(126);
    // O_TRUNC empties the file, so a second start in the same directory doesn't keep the first
    // one's messages.
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    if (!passedFds.empty()) {
      // Parked high first, so that filling 3, 4, ... closes none still to be moved; dup2 clears
      // close-on-exec, so they are inherited across exec.
      const int count = static_cast<int>(passedFds.size());
      // With descriptors 4 and 3 passed in that order, copying 4 straight to 3 would close the
      // second socket. Parked as 64 and 65 they both survive. Parking also covers a socket already
      // at its final number, where dup2 would change nothing and leave close-on-exec set.
      for (int i = 0; i < count; ++i)
        if (::dup2(passedFds[static_cast<std::size_t>(i)], kParkedFrom + i) != kParkedFrom + i) _exit(125);
      for (int i = 0; i < count; ++i) {
        if (::dup2(kParkedFrom + i, kFirstPassed + i) != kFirstPassed + i) _exit(125);
        ::close(kParkedFrom + i);
      }
      // The number is turned into text by hand, without allocating: 1234 is stored as 4, 3, 2, 1
      // and then copied out backwards. envp already points at this string, so the exec sees the
      // digits.
      char digits[20];
      int length = 0;
      for (pid_t pid = ::getpid(); pid > 0 && length < 20; pid /= 10)
        digits[length++] = static_cast<char>('0' + pid % 10);
      char* out = entries[listenPidEntry].data() + kListenPid.size();
      while (length > 0) *out++ = digits[--length];
      *out = '\0';
    }
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    // Reached only when execve failed.
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  // Once the status has been collected the kernel may give the id to another process, so the kill
  // is only for a child not yet waited for. Waiting here also means the file read below gets
  // nothing more from that child.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // In a sanitized build the server's own findings land in its standard error, where the test's checks
  // may never look; they fail the test that ran it.
  std::string text = stderrText();
  for (std::string_view marker : kSanitizerReports) {
    if (text.find(marker) != std::string::npos) {
      ADD_FAILURE() << "the server reported a fault:\n" << text;
      // One failure carries the whole text, so further markers would only repeat it.
      break;
    }
  }
}

std::unique_ptr<ServerProcess> ServerProcess::startListening(const std::filesystem::path& workDir,
                                                             std::map<std::string, std::string> env,
                                                             std::string* why) {
  constexpr int kTries = 5;
  std::string text;
  // Only a lost port is worth another try; any other failure ends the loop at once. A failed
  // server is destroyed at the end of its round, so it is killed and waited for before the next
  // one starts.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    int port = freePort();
    env["PORT"] = std::to_string(port);
    auto server = std::make_unique<ServerProcess>(workDir, env);
    if (server->waitUntilListening(port)) {
      server->port_ = port;
      return server;
    }
    // Copied out while the server object still exists, since the caller gets only this text when
    // nothing came up.
    text = server->stderrText();
    if (text.find("address already in use") == std::string::npos) break;
  }
  if (why) *why = text;
  return nullptr;
}

bool ServerProcess::listensOn(int port) const { return processListensOn(pid_, port); }

bool ServerProcess::waitUntilListening(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero limit makes this a single look. It comes first so that a server that failed at
    // startup is reported at once and not after the full limit.
    if (waitForExit(std::chrono::milliseconds(0))) return false;
    if (listensOn(port) && testsupport::RawClient(static_cast<std::uint16_t>(port)).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds limit) {
  // A child can be waited for successfully only once, so later calls answer from the stored
  // status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 1 gives 1; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::signal(int sig) const { ::kill(pid_, sig); }

std::string ServerProcess::stderrText() const {
  // A file the child hasn't created yet reads as empty text.
  std::ifstream in(stderrPath_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ServerProcess::logged(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The whole file is searched each time, so text written before the call counts too.
    if (stderrText().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> ServerProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(stderrText());
  // A last line without its newline is included, and may be one the server is still writing.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string exchange(int port, const std::string& raw, std::chrono::milliseconds limit) {
  testsupport::RawClient client(static_cast<std::uint16_t>(port));
  // An empty result can mean either no connection or a peer that closed without answering.
  if (!client.connected()) return {};
  client.send(raw);
  // The outcome is not looked at: when time runs out, what has arrived so far is still returned. A
  // request that leaves the connection open therefore costs the full limit.
  client.closedWithin(limit);
  return client.rest();
}

std::vector<HttpResponse> parseResponses(const std::string& received,
                                         const std::vector<bool>& headResponses) {
  std::vector<HttpResponse> out;
  std::size_t pos = 0;
  while (pos < received.size()) {
    std::size_t end = received.find("\r\n\r\n", pos);
    // A head that never finished is dropped, and the responses before it are kept.
    if (end == std::string::npos) break;
    HttpResponse r;
    std::istringstream head(received.substr(pos, end - pos));
    std::getline(head, r.statusLine);
    if (!r.statusLine.empty() && r.statusLine.back() == '\r') r.statusLine.pop_back();
    // "HTTP/1.1 200" has 12 characters with the code starting at index 9; a shorter line leaves
    // the status at 0.
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 4;
    // The index counts every response, interim ones included: a 100 followed by the answer to a
    // HEAD needs {false, true}.
    bool head_only = out.size() < headResponses.size() && headResponses[out.size()];
    bool informational = r.status >= 100 && r.status < 200;
    if (!head_only && !informational && r.status != 204 && r.status != 304) {
      if (auto len = r.header("Content-Length")) {
        std::size_t n = std::stoul(*len);
        // A body cut off early is kept as it is: with a length of 10 and 4 bytes received, body
        // gets 4 and pos passes the end, which stops the loop.
        r.body = received.substr(pos, n);
        pos += n;
      } else {
        // Without a length the body runs to the close of the connection, so everything left
        // belongs to it. A chunked body keeps its chunk sizes.
        r.body = received.substr(pos);
        pos = received.size();
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

HttpResponse request(int port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body) {
  // The close makes the server end the connection after its answer, which is what lets exchange
  // return before its limit.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  auto responses = parseResponses(e2e::exchange(port, raw), {method == "HEAD"});
  // A status of 0 tells the caller that no complete response head arrived.
  return responses.empty() ? HttpResponse{} : responses.front();
}

}  // namespace e2e
