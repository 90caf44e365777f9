/*
 * Runs an ACME test CA and its DNS server as child processes on loopback. Starting makes a
 * certificate with openssl, picks ports, writes the configuration, spawns the DNS server and then
 * the CA, and polls until both accept connections. Stopping ends them in the reverse order and
 * resets each pid to -1, which is what lets it be called again.
 */
#include "pebble_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace acmetest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPebble = "/usr/bin/pebble";
constexpr std::string_view kChallTestSrv = "/usr/bin/pebble-challtestsrv";
// A start on a loaded machine; only a broken install makes a test wait this long.
constexpr auto kStartWait = 20s;
// Applies to each process in turn, so stopping two that ignore SIGTERM takes about 10 s before the
// second is killed.
constexpr auto kStopWait = 5s;

// Shows only that something accepts TCP connections on the port: nothing is sent, and no TLS
// handshake is tried.
bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Returns the child's pid, or -1 on failure. The first argument must be a path, since posix_spawn
// does not search PATH.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
            const std::string& logFile, const std::string& dir) {
  // The extra entries go before the inherited ones, so a lookup that takes the first match finds
  // them even if the caller's environment sets the same name.
  std::vector<std::string> environment(extraEnvironment);
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  // These hold pointers into the strings of `arguments` and `environment`, so both must be
  // complete before this point and stay unchanged until the spawn. The closing null marks the end
  // of each array.
  std::vector<char*> argv, envp;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. The log is opened before the change of
  // directory, so a relative path still resolves against the parent's directory, and stderr is
  // duplicated only once stdout is the log.
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and leaves the pid unspecified
  // on failure, hence the explicit -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t& pid) {
  // Besides skipping a process that never started or was already reaped, this keeps kill from
  // getting 0 or -1, which would signal the whole process group or every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + kStopWait;
  while (std::chrono::steady_clock::now() < until) {
    // With WNOHANG the call returns 0 while the child still runs; the pid comes back once it has
    // exited and been reaped.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

// The port in the zeroed address is 0, which asks the kernel to choose one; getsockname then reads
// the choice back. The socket is closed before returning, so the port is not reserved.
std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool PebbleServer::installed() {
  return ::access(std::string(kPebble).c_str(), X_OK) == 0 &&
         ::access(std::string(kChallTestSrv).c_str(), X_OK) == 0;
}

std::string PebbleServer::directoryUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/dir";
}

std::string PebbleServer::log() const {
  std::ifstream in(dir_ + "/pebble.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<void, std::string> PebbleServer::start(const std::string& dir, const PebbleOptions& options) {
  dir_ = dir;
  options_ = options;
  ::mkdir(dir.c_str(), 0700);
  // pebble's own HTTPS certificate, trusted by the client through ACME_CA_ROOTS.
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      dir + "/pebble-tls-key.pem' -out '" + dir + "/pebble-tls.pem' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return std::unexpected("openssl could not make pebble's certificate");
  port_ = freeLoopbackPort();
  dnsPort_ = freeLoopbackPort();
  managementPort_ = freeLoopbackPort();
  // The configuration needs some port even when the caller has no TLS-ALPN responder.
  std::uint16_t tlsPort = options.tlsPort != 0 ? options.tlsPort : freeLoopbackPort();
  {
    // The inner scope closes the stream, which flushes the file to disk before pebble is spawned
    // to read it. The certificate names in it are relative and resolve because the child runs in
    // `dir`.
    std::ofstream config(dir + "/pebble.json");
    config
        << R"({"pebble":{"listenAddress":"127.0.0.1:)" << port_
        << R"(","managementListenAddress":"","certificate":"pebble-tls.pem","privateKey":"pebble-tls-key.pem",)"
        << R"("httpPort":)" << options.httpPort << R"(,"tlsPort":)" << tlsPort
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  }
  std::string dnsAddress = "127.0.0.1:" + std::to_string(dnsPort_);
  dns_ = spawn({std::string(kChallTestSrv), "-dns01", dnsAddress, "-http01", "", "-https01", "", "-tlsalpn01",
                "", "-management", "127.0.0.1:" + std::to_string(managementPort_), "-defaultIPv4",
                "127.0.0.1", "-defaultIPv6", ""},
               {}, dir + "/challtestsrv.log", dir);
  if (dns_ < 0) return std::unexpected("pebble-challtestsrv could not be started");
  pebble_ = spawn({std::string(kPebble), "-config", "pebble.json", "-dnsserver", dnsAddress, "-strict=false"},
                  {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_VA_ALWAYS_VALID=0", "PEBBLE_AUTHZREUSE=0",
                   "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonceRejectPercent)},
                  dir + "/pebble.log", dir);
  // The DNS server is already running here; its pid is in the member, so stop() or the destructor
  // still ends it.
  if (pebble_ < 0) return std::unexpected("pebble could not be started");
  auto until = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < until) {
    if (connects(port_) && connects(dnsPort_)) return {};
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected("pebble did not listen within the wait:\n" + log());
}

void PebbleServer::stop() {
  end(pebble_);
  end(dns_);
}

}  // namespace acmetest
