#pragma once
// The settings of the service itself, as opposed to the site's (config.hpp): read once at start from the
// environment.

#include <chrono>
#include <expected>
#include <string>

#include "base/logger.hpp"

struct ServiceSettings {
  // SHUTDOWN_TIMEOUT, whole seconds: how long an orderly stop lets requests in flight finish.
  std::chrono::milliseconds shutdownGrace{10'000};
  // LOG_LEVEL: the lowest level of the lines logged.
  base::LogLevel logLevel = base::LogLevel::Info;
};

// The settings, or the message for a malformed one ("SHUTDOWN_TIMEOUT: ... is not a whole number of seconds
// ...", "LOG_LEVEL: ... is not one of debug, info, warn, error").
std::expected<ServiceSettings, std::string> loadServiceSettings();
