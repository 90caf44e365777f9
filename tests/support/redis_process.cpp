/*
 * Runs a private redis-server child process for tests. The port is picked once, at construction,
 * so a server killed by stop() and started again is reached at the same address. start() forks and
 * polls until a connection succeeds; the process id it stores is what stop(), hang() and wakeUp()
 * signal, and a negative one makes them do nothing. ask() opens its own connection for each
 * command.
 */
#include "support/redis_process.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedisServer = "/usr/bin/redis-server";
// How long a start may take on a busy machine: 500 tries 10 ms apart.
constexpr int kStartTries = 500;

}  // namespace

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks an unused port, which getsockname then reads
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

RedisProcess::RedisProcess(std::vector<std::string> arguments, std::string password)
    : arguments_(std::move(arguments)), password_(std::move(password)), port_(freeLoopbackPort()) {}

RedisProcess::~RedisProcess() { stop(); }

bool RedisProcess::installed() { return std::filesystem::exists(kRedisServer); }
const char* RedisProcess::binary() { return kRedisServer; }

bool RedisProcess::start() {
  std::vector<std::string> words = {kRedisServer, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                    "--save",     "",       "--appendonly",        "no",     "--loglevel",
                                    "warning"};
  if (!password_.empty()) words.insert(words.end(), {"--requirepass", password_});
  words.insert(words.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int quiet = open("/dev/null", O_WRONLY);  // its start-up banner and warnings are not the test's output
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    execv(kRedisServer, argv.data());
    // Reached only if execv failed; _exit leaves without running the exit handlers or flushing the
    // stdio buffers copied from the parent.
    _exit(127);
  }
  for (int i = 0; i < kStartTries; ++i) {
    if (redisContext* probe = redisConnect("127.0.0.1", port_); probe && probe->err == 0) {
      redisFree(probe);
      return true;
    } else if (probe) {
      redisFree(probe);
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void RedisProcess::stop() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a process halted by hang(). waitpid then reaps it, and -1 makes a later
  // stop(), such as the destructor's, do nothing.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisProcess::hang() const {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisProcess::wakeUp() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string RedisProcess::ask(const std::string& command, int database) const {
  timeval limit{2, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, limit);
  std::string answer = "(no connection)";
  if (context && context->err == 0) {
    // The kernel can still complete a connection to a server halted by SIGSTOP, so commands need
    // this limit too: without an answer redisCommand returns null and the result is "(no reply)".
    redisSetTimeout(context, limit);
    if (!password_.empty())
      freeReplyObject(redisCommand(context, "AUTH %b", password_.data(), password_.size()));
    if (database != 0) freeReplyObject(redisCommand(context, "SELECT %d", database));
    auto* reply = static_cast<redisReply*>(redisCommand(context, command.c_str()));
    if (!reply) {
      answer = "(no reply)";
    } else if (reply->type == REDIS_REPLY_INTEGER) {
      answer = std::to_string(reply->integer);
    } else if (reply->type == REDIS_REPLY_NIL) {
      answer = "(nil)";
    } else {
      answer = std::string(reply->str, reply->len);
    }
    if (reply) freeReplyObject(reply);
  }
  if (context) redisFree(context);
  return answer;
}

}  // namespace testsupport
