/*
 * Stamps messages with local time and hands them out one at a time. A message that passes the
 * level check is formatted on its own thread, then goes under one mutex to the installed sink or,
 * without one, to standard error. fatal skips the level check.
 */
#include "base/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {

namespace {

// Read on every line from every thread, written once at start: no ordering is needed.
std::atomic<LogLevel> lowestLevel{LogLevel::Info};

// Built at first use, so code that logs during static initialisation finds it ready.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sinkSlot() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// One write(2) per line, so lines from several threads (and processes) never interleave.
void writeToStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      // A signal came before any byte was written, so try again; other errors drop the rest of the
      // line.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

namespace {

// Writes one line whatever the level.
void writeLine(std::string_view message) {
  std::string line = formatLogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(sinkMutex());
  // The sink runs with the mutex held, so it must not write a log line itself.
  if (auto& sink = sinkSlot()) {
    sink(line);
  } else {
    writeToStderr(line);
  }
}

}  // namespace

void log(std::string_view message) { log(LogLevel::Info, message); }

void log(LogLevel level, std::string_view message) {
  if (logs(level)) writeLine(message);
}

void fatal(std::string_view message) {
  writeLine(message);
  // Runs no static destructors or atexit handlers, so threads still running keep the objects they
  // use.
  std::_Exit(1);
}

// Rests on the enum's order: at Warn (2), Info (1) is dropped and Error (3) passes.
bool logs(LogLevel level) noexcept { return level >= lowestLevel.load(std::memory_order_relaxed); }

void setLogLevel(LogLevel level) noexcept { lowestLevel.store(level, std::memory_order_relaxed); }

std::optional<LogLevel> parseLogLevel(std::string_view name) noexcept {
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  return std::nullopt;
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace base
