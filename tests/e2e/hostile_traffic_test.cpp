// The server binary against hostile traffic on loopback: bodies declared large and trickled in, heads of
// many tiny fields, and idle connections that fill the descriptor limit. The process must stay small and a
// fresh client must still be answered promptly. Every bound is generous (a slow, busy machine passes); the
// faults they guard against cost gigabytes or a minute.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.hpp"
#include "support/gunzip.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;

// What the process may grow by while under attack: far below the gigabytes of the faults, far above the
// few megabytes the server needs.
constexpr long kMaxGrowthKiB = 96 * 1024;
// How the server binary was built: "" for the plain build, else the -fsanitize list.
constexpr std::string_view kSanitizers = SITE_SANITIZE;
// A sanitized server scans and parses these heads several times slower, and on a loaded machine slower still.
constexpr int kSlowdown = kSanitizers.empty() ? 1 : 6;
// How long a fresh client's /health, or a refused client's answer, may take meanwhile (milliseconds in the
// plain build; the faults made /health take a minute).
constexpr auto kHealthPatience = 5s * kSlowdown;
// What the event loops may spend per answer of a 1 MiB file asked for with gzip: sending a form made
// elsewhere costs a fraction of a millisecond, compressing one on the loop about 20 (more with sanitizers).
constexpr double kMaxLoopMsPerAnswer = 4.0 * kSlowdown;
// The sanitizers keep shadow memory (and AddressSanitizer a quarantine of freed memory), so the process's
// resident size says nothing about what the server holds: only the plain build checks it.
constexpr bool kResidentSizeMeaningful = kSanitizers.empty();
// UndefinedBehaviorSanitizer checks each virtual call by probing memory through a pipe; with every
// descriptor taken the probe fails and it reports the call as made on an invalid object.
constexpr bool kSurvivesDescriptorExhaustion = kSanitizers.find("undefined") == std::string_view::npos;

// CPU seconds the process's threads have run, but for the compression pool's (named "gzip").
double loopCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double seconds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.compare(open + 1, 4, "gzip") == 0) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 0; i < 11 && fields >> field; ++i) {
    }
    fields >> utime >> stime;
    seconds += static_cast<double>(utime + stime) / tick;
  }
  return seconds;
}

// Distinct text of `size` bytes that gzip shrinks to about half: words of random letters.
std::string textFile(unsigned seed, std::size_t size) {
  std::string text;
  text.reserve(size + 16);
  unsigned state = seed * 2654435761u + 1;
  auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  while (text.size() < size) {
    const unsigned length = 2 + next() % 8;
    for (unsigned i = 0; i < length; ++i) text += static_cast<char>('a' + next() % 26);
    text += next() % 10 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A loopback connection; every wait on it is bounded.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // What arrives within `wait` (empty when nothing did, or the connection ended).
  std::string receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HostileTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy(e2e::sourceDir() / "templates", dir_.path() / "templates", fs::copy_options::recursive);
    fs::copy(e2e::sourceDir() / "static", dir_.path() / "static", fs::copy_options::recursive);
    std::string why;
    server_ = ServerProcess::startListening(dir_.path(), {}, &why);
    ASSERT_NE(server_, nullptr) << why;
    port_ = server_->port();
    baseline_ = rssKiB(server_->pid());
  }

  // The time a fresh client's /health takes, or the patience when it isn't answered.
  std::chrono::milliseconds freshHealth() {
    auto start = std::chrono::steady_clock::now();
    Client client(port_);
    if (!client.connected() || !client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"))
      return kHealthPatience;
    std::string answer = client.receive(kHealthPatience);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return kHealthPatience;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  long growthKiB() const { return rssKiB(server_->pid()) - baseline_; }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
  long baseline_ = 0;
};

TEST_F(HostileTraffic, BodiesDeclaredLargeAndTrickledHoldLittleMemory) {
  const std::string head =
      "POST /contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 10485760\r\n\r\nn";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->send(head)) << i;
  }
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(300ms);
    for (auto& client : clients) client->send("a");
  }
  if (kResidentSizeMeaningful) {
    EXPECT_LT(growthKiB(), kMaxGrowthKiB);
  }
  EXPECT_LT(freshHealth(), kHealthPatience);
}

TEST_F(HostileTraffic, HeadsOfManyFieldsLeaveNothingBehind) {
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200'000; ++i) head += "a:\r\n";
  head += "\r\n";
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 25; ++i) {
      clients.push_back(std::make_unique<Client>(port_));
      clients.back()->send(head);  // the server may answer and close before all of it went out
    }
    for (auto& client : clients) EXPECT_EQ(client->receive(kHealthPatience).substr(0, 12), "HTTP/1.1 431");
  }
  std::this_thread::sleep_for(500ms);
  if (kResidentSizeMeaningful) {
    EXPECT_LT(growthKiB(), kMaxGrowthKiB);
  }
  EXPECT_LT(freshHealth(), kHealthPatience);
}

// Near the descriptor limit the connection that has moved no byte for longest makes room, whatever it waits
// for: clients that fill every descriptor, kept alive or inside a head that trickles, can't lock out a new
// one.
TEST_F(HostileTraffic, ConnectionsFillingTheDescriptorLimitDoNotLockOutNewClients) {
  if (!kSurvivesDescriptorExhaustion)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a free descriptor for its checks; the plain and thread "
                    "builds run this";
  // Lowered after the start, so the server finds out only from accept failing for want of descriptors.
  const std::string limit = "--nofile=200:200";
  const std::string command = "prlimit --pid " + std::to_string(server_->pid()) + " " + limit;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  struct Filler {
    const char* name;
    std::string bytes;  // what each sends, and then nothing more
    bool answered;      // it reads its answer and stays
  };
  const Filler fillers[] = {{"kept alive", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
                            {"inside a head", "GET /health HTTP/1.1\r\nHo", false}};
  for (const Filler& filler : fillers) {
    SCOPED_TRACE(filler.name);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(std::make_unique<Client>(port_));
      held.back()->send(filler.bytes);
      if (filler.answered) held.back()->receive(200ms);  // the last ones may wait for room
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(freshHealth(), kHealthPatience);
    EXPECT_LT(freshHealth(), kHealthPatience);
  }
}

// Files compressed while clients wait must not hold the event loops: with more 1 MiB text files asked for
// with gzip than the compressed-form cache holds, a fresh /health still answers promptly, the loops spend
// little per answer, and every answer, compressed or not, is the file.
TEST_F(HostileTraffic, CompressingFilesDoesNotStallTheLoops) {
  constexpr int kFiles = 40;
  constexpr std::size_t kFileBytes = 1 << 20;
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 10;
  constexpr auto kHealthBound = 500ms * kSlowdown;
  std::filesystem::create_directories(dir_.path() / "static" / "load");
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(textFile(static_cast<unsigned>(i), kFileBytes));
    dir_.write("static/load/f" + std::to_string(i) + ".txt", files.back());
  }

  const double cpuBefore = loopCpuSeconds(server_->pid());
  std::atomic<int> answered{0}, gzipped{0}, wrong{0}, running{kClients};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequestsEach; ++r) {
        const int f = (c * kRequestsEach + r) * 7 % kFiles;
        e2e::HttpResponse answer = e2e::request(port_, "GET", "/static/load/f" + std::to_string(f) + ".txt",
                                                {{"Accept-Encoding", "gzip"}});
        const bool gzip = answer.header("Content-Encoding") == "gzip";
        const bool right = answer.status == 200 &&
                           (gzip ? testsupport::gunzip(answer.body) == files[static_cast<std::size_t>(f)]
                                 : answer.body == files[static_cast<std::size_t>(f)]);
        ++answered;
        if (gzip) ++gzipped;
        if (!right) ++wrong;
      }
      --running;
    });
  }
  std::vector<std::chrono::milliseconds> health;
  while (running.load() > 0 && health.size() < 2000) {
    health.push_back(freshHealth());
    std::this_thread::sleep_for(20ms);
  }
  for (std::thread& client : clients) client.join();
  const double loopMs = (loopCpuSeconds(server_->pid()) - cpuBefore) * 1000;

  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(gzipped.load(), 0);
  ASSERT_FALSE(health.empty());
  for (std::size_t i = 0; i < health.size(); ++i) EXPECT_LT(health[i], kHealthBound) << "probe " << i;
  EXPECT_LT(loopMs / answered.load(), kMaxLoopMsPerAnswer) << loopMs << " ms for " << answered.load();
}

}  // namespace
