/*
 * Reads the stop's grace time and the log level from the environment into one ServiceSettings. The
 * first malformed value ends the reading with its message, and a variable that is unset or empty
 * leaves the struct's default in place.
 */
#include "service_settings.hpp"

#include <charconv>

#include "config.hpp"

namespace {
// An hour is longer than any request this site serves; systemd's stop time-out must exceed the value.
constexpr long kMaxShutdownSeconds = 3600;
}  // namespace

std::expected<ServiceSettings, std::string> loadServiceSettings() {
  ServiceSettings settings;
  std::string text = getEnv("SHUTDOWN_TIMEOUT", "");
  if (!text.empty()) {
    long seconds = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars stops at the first character that isn't part of the number, so "10s" parses as 10
    // and is refused only because end isn't the text's end.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > kMaxShutdownSeconds)
      return std::unexpected("SHUTDOWN_TIMEOUT: \"" + text + "\" is not a whole number of seconds from 0 to " +
                             std::to_string(kMaxShutdownSeconds));
    settings.shutdownGrace = std::chrono::seconds(seconds);
  }
  std::string level = getEnv("LOG_LEVEL", "");
  if (!level.empty()) {
    auto parsed = base::parseLogLevel(level);
    if (!parsed)
      return std::unexpected("LOG_LEVEL: \"" + level + "\" is not one of debug, info, warn, error");
    settings.logLevel = *parsed;
  }
  return settings;
}
