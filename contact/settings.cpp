#include "contact/settings.hpp"

#include "config.hpp"
#include "net/http_url.hpp"

namespace contact {

std::expected<ContactSettings, std::string> makeContactSettings(const ContactSettingTexts& texts) {
  std::string_view trustedProxies = texts.trustedProxies.empty() ? web::kDefaultTrustedProxies : texts.trustedProxies;
  std::string_view telegramApiUrl = texts.telegramApiUrl.empty() ? kDefaultTelegramApiUrl : texts.telegramApiUrl;

  std::expected<web::TrustedProxies, std::string> proxies = web::parseTrustedProxies(trustedProxies);
  if (!proxies) return std::unexpected(proxies.error());
  if (!net::parseHttpUrl(telegramApiUrl))
    return std::unexpected("TELEGRAM_API_URL: \"" + std::string(telegramApiUrl) +
                           "\" is not an http or https address without user, query or fragment");
  return ContactSettings{std::move(*proxies), std::string(telegramApiUrl), std::string(texts.telegramBotToken),
                         std::string(texts.telegramChatId)};
}

std::expected<ContactSettings, std::string> loadContactSettings() {
  std::string trustedProxies = getEnv("TRUSTED_PROXIES", "");
  std::string telegramApiUrl = getEnv("TELEGRAM_API_URL", "");
  std::string telegramBotToken = getEnv("TELEGRAM_BOT_TOKEN", "");
  std::string telegramChatId = getEnv("TELEGRAM_CHAT_ID", "");
  return makeContactSettings({trustedProxies, telegramApiUrl, telegramBotToken, telegramChatId});
}

}  // namespace contact
