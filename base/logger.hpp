#pragma once
// The process logger: every line is "YYYY/MM/DD HH:MM:SS message" in local time, on standard error,
// written whole even when many threads log at once. There are no levels.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// Writes one line. Thread-safe.
void log(std::string_view message);

// Writes one line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// The line `log` writes for `message` at `when`: the stamp, a space, the message, and a line feed unless the
// message already ends with one.
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Sends every line to `sink` instead of standard error, or back to standard error when `sink` is empty;
// for tests. Not to be called while other threads log.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace base
