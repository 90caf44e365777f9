// Each reverse-proxy set-up that deploy/proxy-examples.md documents, through a real nginx on loopback: a
// visitor that forges its own address in any header still counts as itself.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

// Runs the server behind an nginx written and started for the test, once per parameter, and posts
// the contact form through it from chosen loopback addresses. The text in the answer, thanks or
// cooldown, shows whether the server took the sender for a new visitor or for one it has just
// heard from. The order matters: the server's port goes into the nginx configuration, so the
// server starts first, and nginx must answer a probe before the first form is sent.
extern char** environ;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
// Both texts are searched for as plain substrings of the raw answer, so they must match the
// server's wording byte for byte.
constexpr const char* kThankYou = "Bedankt voor uw bericht! We nemen zo snel mogelijk contact met u op.";
constexpr const char* kCooldown =
    "U hebt recent al een bericht verstuurd. Probeer het over een paar minuten opnieuw.";
// nginx reaches the server from this address, the only one trusted; visitors come from others of 127/8.
constexpr const char* kProxyAddress = "127.0.0.1";

// nginx in the foreground, one process, everything it writes kept in `dir`; stopped when this goes away.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, int port, int upstreamPort, const std::string& headerLines) {
    std::filesystem::create_directories(dir / "temp");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is started to read it.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log " << (dir / "error.log").string() << " warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << (dir / "temp").string() << ";\n"
        << "  proxy_temp_path " << (dir / "temp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location / {\n      proxy_pass http://127.0.0.1:" << upstreamPort << ";\n"
        << "      proxy_bind " << kProxyAddress << ";\n      proxy_set_header Host $host;\n"
        << "      " << headerLines << "\n    }\n  }\n}\n";
    const std::string prefix = dir.string(), conf = (dir / "nginx.conf").string(),
                      log = (dir / "error.log").string();
    // -e names the error log for the time before the configuration is read; without it nginx would
    // try its built-in path.
    std::vector<std::string> args = {kNginx, "-p", prefix, "-e", log, "-c", conf};
    // These pointers lead into the strings of `args`, which must stay alive and unchanged until
    // the spawn call returns.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, and the pid can't be relied on after a failure,
    // hence the reset to -1.
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Nginx() {
    // kill() with -1 or 0 would signal whole groups of processes, not one nginx.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure nginx is gone before the objects declared earlier,
    // the server and the folder, are destroyed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same pid a second time.
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// One request from the loopback address `from` to 127.0.0.1:`port`, read until the peer closes.
std::string exchangeFrom(const std::string& from, int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  // A peer that stays silent for five seconds ends the read loop, and what came until then is
  // returned.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The port stays 0, so the system picks a free one; only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  std::string received;
  // Binding before connecting is what makes nginx see `from` as the visitor's address. If any of
  // the three steps fails, the result is empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::send(fd, raw.data(), raw.size(), 0) == static_cast<ssize_t>(raw.size())) {
    char buffer[16384];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, got);
  }
  ::close(fd);
  return received;
}

// Any byte in reply counts, whatever the status. The probe posts no form and comes from an address
// that the visitors in the test don't use.
bool accepts(int port) {
  return !exchangeFrom("127.0.0.9", port, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
              .empty();
}

struct ProxySetUp {
  std::string name;
  std::string nginxLines;                  // as deploy/proxy-examples.md gives them
  std::map<std::string, std::string> env;  // what the example says to set
};

class DocumentedProxySetUp : public ::testing::TestWithParam<ProxySetUp> {};

TEST_P(DocumentedProxySetUp, AVisitorCantPickItsOwnKey) {
  if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "no nginx at " << kNginx;
  const ProxySetUp& setUp = GetParam();
  e2e::TempDir dir;
  namespace fs = std::filesystem;
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  auto env = setUp.env;
  env["TRUSTED_PROXIES"] = std::string(kProxyAddress) + "/32";
  std::string why;
  auto server = e2e::ServerProcess::startListening(dir.path(), env, &why);
  ASSERT_NE(server, nullptr) << why;

  int nginxPort = e2e::freePort();
  Nginx nginx(dir.path() / "nginx", nginxPort, server->port(), setUp.nginxLines);
  ASSERT_TRUE(nginx.started());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(nginxPort) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Asks once more, because the loop may have ended on the deadline.
  ASSERT_TRUE(accepts(nginxPort)) << "nginx did not come up";

  auto submit = [&](const std::string& from, const std::vector<std::string>& forged) {
    const std::string body = "name=Piet&email=p%40x.nl&message=Hallo";
    std::string raw =
        "POST /contact HTTP/1.1\r\nHost: example.nl\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n";
    // Forged fields go in before the blank line that ends the head, so nginx receives them as
    // ordinary request fields.
    for (const std::string& line : forged) raw += line + "\r\n";
    return exchangeFrom(from, nginxPort, raw + "\r\n" + body);
  };

  // The visitor's first message goes through; every later one, whatever it claims to be, is held back.
  ASSERT_NE(submit("127.0.0.2", {}).find(kThankYou), std::string::npos);
  const std::vector<std::vector<std::string>> forgeries = {
      {"X-Forwarded-For: 198.51.100.1"},
      {"X-Forwarded-For: 198.51.100.2, 198.51.100.3"},
      {"X-Real-IP: 198.51.100.4"},
      {"X-Forwarded-For: 198.51.100.5", "X-Real-IP: 198.51.100.6"},
      {"X-Forwarded-For: 198.51.100.7:4711"},
      {"X-Forwarded-For: [2001:db8::8]:4711"},
      {"X-Forwarded-For: unknown"},
      {"X-Forwarded-For: 127.0.0.1"},
      {"X-Forwarded-For: 198.51.100.9\xC2\xA0"},
  };
  for (const auto& forged : forgeries) {
    std::string answer = submit("127.0.0.2", forged);
    EXPECT_NE(answer.find(kCooldown), std::string::npos) << forged.front() << "\n" << answer.substr(0, 200);
  }
  // Another visitor is a client of its own: the key is the visitor's, not the proxy's.
  EXPECT_NE(submit("127.0.0.3", {"X-Forwarded-For: 127.0.0.2"}).find(kThankYou), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    ProxyExamples, DocumentedProxySetUp,
    ::testing::Values(
        ProxySetUp{"NginxAppending", "proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;", {}},
        ProxySetUp{"NginxOverwriting", "proxy_set_header X-Forwarded-For $remote_addr;", {}},
        ProxySetUp{"NginxRealIp",
                   "proxy_set_header X-Real-IP $remote_addr;",
                   {{"CLIENT_ADDRESS_HEADER", "x-real-ip"}}}),
    [](const ::testing::TestParamInfo<ProxySetUp>& param) { return param.param.name; });

}  // namespace
