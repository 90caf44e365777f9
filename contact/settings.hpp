#pragma once
// The contact subsystem's own settings beyond Config: which peers are trusted proxies, and where the Bot API
// is.

#include <expected>
#include <string>
#include <string_view>

#include "web/client/trusted_proxies.hpp"

namespace contact {

inline constexpr std::string_view kDefaultTelegramApiUrl = "https://api.telegram.org";

struct ContactSettings {
  web::TrustedProxies trustedProxies;
  std::string telegramApiUrl;  // an http or https address; a path in it is kept
};

// The settings from the two texts, each empty one taking its default: TRUSTED_PROXIES as web::parseTrustedProxies
// reads it, TELEGRAM_API_URL an http or https address without user information, query or fragment. The error
// names the setting and the value at fault.
std::expected<ContactSettings, std::string> makeContactSettings(std::string_view trustedProxies,
                                                                std::string_view telegramApiUrl);

// makeContactSettings with the environment variables TRUSTED_PROXIES and TELEGRAM_API_URL; read once at
// start.
std::expected<ContactSettings, std::string> loadContactSettings();

}  // namespace contact
