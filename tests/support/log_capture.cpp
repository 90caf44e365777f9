/*
 * Installs a log sink that copies each line into a vector, with a mutex because lines may come
 * from several threads.
 */
#include "support/log_capture.hpp"

#include "base/logger.hpp"

namespace testsupport {

LogCapture::LogCapture() {
  base::setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

// Replaces the sink, whose lambda holds `this`, before the members are destroyed.
LogCapture::~LogCapture() { base::setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const std::string& line : lines_)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace testsupport
