#pragma once
// The process logger: every line is "YYYY/MM/DD HH:MM:SS message" in local time, on standard error,
// written whole even when many threads log at once. A line has a level, and lines below the process's
// level (info unless set) are dropped; the level never shows in the line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// From the most talkative to the least.
enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

// Writes one line at info. Thread-safe.
void log(std::string_view message);

// Writes one line at `level`, unless the process logs only higher levels. Thread-safe.
void log(LogLevel level, std::string_view message);

// Writes one line at error, whatever the level, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Whether a line at `level` would be written: cheap, for skipping the work of composing one. Thread-safe.
bool logs(LogLevel level) noexcept;

// Sets the lowest level written. Thread-safe; set once at start.
void setLogLevel(LogLevel level) noexcept;

// The level named `name` ("debug", "info", "warn" or "error", in lower case), or nothing.
std::optional<LogLevel> parseLogLevel(std::string_view name) noexcept;

// The line `log` writes for `message` at `when`: the stamp, a space, the message, and a line feed unless the
// message already ends with one.
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Sends every line to `sink` instead of standard error, or back to standard error when `sink` is empty;
// for tests. Not to be called while other threads log.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace base
