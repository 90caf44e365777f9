#include "contact/telegram.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "net/http_post.hpp"
#include "net/http_url.hpp"
#include "contact/markdown.hpp"
#include "base/utf8.hpp"

namespace contact {
namespace {

constexpr std::string_view kSendFailed = "failed to send HTTP request: ";

bool isUnescapedPathChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

void eraseAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.erase(at, secret.size());
}

// The user information ("user:password") of a proxy address, if it has one.
std::string_view proxyCredentials(std::string_view proxy) {
  std::size_t schemeEnd = proxy.find("://");
  if (schemeEnd != std::string_view::npos) proxy.remove_prefix(schemeEnd + 3);
  std::string_view authority = proxy.substr(0, proxy.find('/'));
  std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

std::unexpected<std::string> sendFailed(std::string reason) {
  return std::unexpected(std::string(kSendFailed) + reason);
}

}  // namespace

std::string formatContactMessage(const ContactForm& form) {
  std::string message = "🔔 Nieuw contactformulier\n\n";
  message += "👤 *Naam:* " + escapeMarkdown(form.Name) + "\n";
  message += "📧 *Email:* " + escapeMarkdown(form.Email) + "\n";
  message += "📞 *Telefoon:* " + escapeMarkdown(form.Phone) + "\n";
  message += "💻 *Computer:* " + escapeMarkdown(form.Computer) + "\n";
  message += "🛠\uFE0F *Service:* " + escapeMarkdown(form.Service) + "\n\n";
  message += "💬 *Bericht:*\n";
  message += escapeMarkdown(form.Message);
  return message;
}

std::string encodeSendMessageBody(std::string_view chatId, std::string_view text) {
  nlohmann::ordered_json body;
  body["chat_id"] = base::cleanUtf8(chatId);
  body["parse_mode"] = "Markdown";
  body["text"] = base::cleanUtf8(text);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool isAddressSafeToken(std::string_view token) noexcept {
  for (char c : token)
    if (!isUnescapedPathChar(c)) return false;
  return true;
}

std::string sendMessageUrl(std::string_view apiUrl, std::string_view botToken) {
  while (apiUrl.ends_with('/')) apiUrl.remove_suffix(1);
  std::string url(apiUrl);
  url += "/bot";
  url += botToken;
  url += "/sendMessage";
  return url;
}

std::expected<void, std::string> sendToTelegram(const TelegramTarget& target, const ContactForm& form,
                                                const TelegramOptions& options) {
  if (!isAddressSafeToken(target.botToken))
    return sendFailed("the bot token holds a character that can't go into a request address");
  std::optional<net::HttpUrl> api = net::parseHttpUrl(target.apiUrl);
  if (!api) return sendFailed("the Bot API address is not an http or https address");

  net::PostOptions post;
  post.contentType = "application/json";
  post.proxy = net::proxyFor(*api, options.env);
  post.timeout = options.callTimeout;
  post.connectTimeout = options.connectTimeout;

  std::string body = encodeSendMessageBody(target.chatId, formatContactMessage(form));
  std::expected<net::PostAnswer, std::string> answer =
      net::postBody(sendMessageUrl(target.apiUrl, target.botToken), body, post);
  if (!answer) {
    std::string reason = std::move(answer.error());
    eraseAll(reason, target.botToken);
    eraseAll(reason, proxyCredentials(post.proxy));
    return sendFailed(std::move(reason));
  }
  if (answer->status != 200) {
    // The body goes to the log; a service or relay that echoes the address must not put the token there.
    eraseAll(answer->body, target.botToken);
    return std::unexpected("Telegram API error: " + answer->body +
                           ", Status Code: " + std::to_string(answer->status));
  }
  return {};
}

}  // namespace contact
