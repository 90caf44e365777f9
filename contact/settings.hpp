#pragma once
// The contact subsystem's own settings: which peers are trusted proxies, where the Bot API is, and the bot
// token and chat to send to. They live here, not in the Config that every page template sees, so no page
// can show the token.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contact/redis_cooldown_store.hpp"
#include "web/client/trusted_proxies.hpp"

namespace contact {

inline constexpr std::string_view kDefaultTelegramApiUrl = "https://api.telegram.org";

struct ContactSettings {
  web::TrustedProxies trustedProxies;
  std::string telegramApiUrl;  // an http or https address; a path in it is kept
  std::string telegramBotToken;
  std::string telegramChatId;
  std::optional<RedisAddress> cooldownStore;  // none: the in-process table
};

// The texts that makeContactSettings reads, as they come from the environment.
struct ContactSettingTexts {
  std::string_view trustedProxies;  // TRUSTED_PROXIES
  std::string_view telegramApiUrl;  // TELEGRAM_API_URL
  std::string_view telegramBotToken;  // TELEGRAM_BOT_TOKEN
  std::string_view telegramChatId;    // TELEGRAM_CHAT_ID
  std::string_view cooldownStore = {};  // COOLDOWN_STORE
};

// The settings from the texts, an empty one taking its default: TRUSTED_PROXIES as web::parseTrustedProxies
// reads it, TELEGRAM_API_URL an http or https address without user information, query or fragment; the token
// and chat id are used as they are (empty: nothing is sent), COOLDOWN_STORE empty or redis://host:port[/db].
// The error names the setting and the value at fault.
std::expected<ContactSettings, std::string> makeContactSettings(const ContactSettingTexts& texts);

// makeContactSettings with the environment variables; read once at start.
std::expected<ContactSettings, std::string> loadContactSettings();

}  // namespace contact
