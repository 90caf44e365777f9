#include "contact/settings.hpp"

#include "config.hpp"
#include "net/http_url.hpp"

namespace contact {

std::expected<ContactSettings, std::string> makeContactSettings(std::string_view trustedProxies,
                                                                std::string_view telegramApiUrl) {
  if (trustedProxies.empty()) trustedProxies = web::kDefaultTrustedProxies;
  if (telegramApiUrl.empty()) telegramApiUrl = kDefaultTelegramApiUrl;

  std::expected<web::TrustedProxies, std::string> proxies = web::parseTrustedProxies(trustedProxies);
  if (!proxies) return std::unexpected(proxies.error());
  if (!net::parseHttpUrl(telegramApiUrl))
    return std::unexpected("TELEGRAM_API_URL: \"" + std::string(telegramApiUrl) +
                           "\" is not an http or https address without user, query or fragment");
  return ContactSettings{std::move(*proxies), std::string(telegramApiUrl)};
}

std::expected<ContactSettings, std::string> loadContactSettings() {
  return makeContactSettings(getEnv("TRUSTED_PROXIES", ""), getEnv("TELEGRAM_API_URL", ""));
}

}  // namespace contact
