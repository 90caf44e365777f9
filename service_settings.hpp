#pragma once
// The settings of the service itself, as opposed to the site's (config.hpp): read once at start from the
// environment.

#include <chrono>
#include <expected>
#include <string>

struct ServiceSettings {
  // SHUTDOWN_TIMEOUT, whole seconds: how long an orderly stop lets requests in flight finish.
  std::chrono::milliseconds shutdownGrace{10'000};
};

// The settings, or the message for a malformed one ("SHUTDOWN_TIMEOUT: ... is not a whole number of seconds ...").
std::expected<ServiceSettings, std::string> loadServiceSettings();
