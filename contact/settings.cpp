/*
 * Turns the setting texts into ContactSettings, stopping at the first one refused.
 * loadContactSettings reads the environment and passes the texts to makeContactSettings, which
 * works on its argument alone and so can be run with any values. The bot token and chat id pass
 * through unchecked.
 */
#include "contact/settings.hpp"

#include "config.hpp"
#include "net/http_url.hpp"

namespace contact {

std::expected<ContactSettings, std::string> makeContactSettings(const ContactSettingTexts& texts) {
  std::string_view trustedProxies = texts.trustedProxies.empty() ? web::kDefaultTrustedProxies : texts.trustedProxies;
  std::string_view telegramApiUrl = texts.telegramApiUrl.empty() ? kDefaultTelegramApiUrl : texts.telegramApiUrl;

  std::expected<web::TrustedProxies, std::string> proxies = web::parseTrustedProxies(trustedProxies);
  if (!proxies) return std::unexpected(proxies.error());
  // The parsed URL serves only as a check; the text itself is what gets stored.
  if (!net::parseHttpUrl(telegramApiUrl))
    return std::unexpected("TELEGRAM_API_URL: \"" + std::string(telegramApiUrl) +
                           "\" is not an http or https address without user, query or fragment");
  ContactSettings settings{std::move(*proxies), std::string(telegramApiUrl), std::string(texts.telegramBotToken),
                           std::string(texts.telegramChatId), std::nullopt};
  // Left empty, the setting stays nullopt, which selects the in-process table.
  if (!texts.cooldownStore.empty()) {
    std::expected<RedisAddress, std::string> store = parseRedisAddress(texts.cooldownStore);
    if (!store) return std::unexpected(store.error());
    settings.cooldownStore = std::move(*store);
  }
  return settings;
}

std::expected<ContactSettings, std::string> loadContactSettings() {
  // ContactSettingTexts holds only views, so these strings must stay alive until
  // makeContactSettings has copied what it keeps.
  std::string trustedProxies = getEnv("TRUSTED_PROXIES", "");
  std::string telegramApiUrl = getEnv("TELEGRAM_API_URL", "");
  std::string telegramBotToken = getEnv("TELEGRAM_BOT_TOKEN", "");
  std::string telegramChatId = getEnv("TELEGRAM_CHAT_ID", "");
  std::string cooldownStore = getEnv("COOLDOWN_STORE", "");
  return makeContactSettings({trustedProxies, telegramApiUrl, telegramBotToken, telegramChatId, cooldownStore});
}

}  // namespace contact
