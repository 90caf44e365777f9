#include "contact/telegram.hpp"

#include "contact/contact_counts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/logger.hpp"
#include "base/utf8.hpp"
#include "contact/markdown.hpp"
#include "net/http_url.hpp"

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

// The HTTP client keeps only the start of a long body, which may end in the first part of a secret.
void eraseCutSecret(std::string& text, std::string_view secret) {
  eraseAll(text, secret);
  if (secret.empty()) return;
  for (std::size_t length = std::min(text.size(), secret.size() - 1); length > 0; --length) {
    if (text.ends_with(secret.substr(0, length))) {
      text.resize(text.size() - length);
      return;
    }
  }
}

// The user information ("user:password") of a proxy address, if it has one.
std::string_view proxyCredentials(std::string_view proxy) {
  std::size_t schemeEnd = proxy.find("://");
  if (schemeEnd != std::string_view::npos) proxy.remove_prefix(schemeEnd + 3);
  std::string_view authority = proxy.substr(0, proxy.find('/'));
  std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

// The bytes of the UTF-8 sequence that `lead` starts (1 for a byte that starts none).
std::size_t sequenceLength(char lead) noexcept {
  auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

std::unexpected<std::string> sendFailed(std::string reason) {
  return std::unexpected(std::string(kSendFailed) + reason);
}

}  // namespace

std::string formatContactMessage(const ContactForm& submission) {
  std::string message = "🔔 Nieuw contactformulier\n\n";
  message += "👤 *Naam:* " + escapeMarkdown(submission.Name) + "\n";
  message += "📧 *Email:* " + escapeMarkdown(submission.Email) + "\n";
  message += "📞 *Telefoon:* " + escapeMarkdown(submission.Phone) + "\n";
  message += "💻 *Computer:* " + escapeMarkdown(submission.Computer) + "\n";
  message += "🛠\uFE0F *Service:* " + escapeMarkdown(submission.Service) + "\n\n";
  message += "💬 *Bericht:*\n";
  message += escapeMarkdown(submission.Message);
  return message;
}

std::vector<std::string> splitMessage(std::string_view text, std::size_t limit) {
  std::vector<std::string> parts;
  limit =
      std::max<std::size_t>(limit, 2);  // room for the widest unit: a character outside the BMP, an escape
  while (!text.empty()) {
    // Walk units (an escape pair, or one character) until the next one would pass the limit.
    std::size_t at = 0, units = 0, lastLineBreak = 0, lastSpace = 0;
    while (at < text.size()) {
      std::size_t bytes = 1, width = 1;
      if (text[at] == '\\' && at + 1 < text.size() && isMarkdownSpecial(text[at + 1])) {
        bytes = 2;
        width = 2;
      } else if (std::size_t length = sequenceLength(text[at]); length > 1) {
        bytes = std::min(length, text.size() - at);
        width = length == 4 ? 2 : 1;  // a character beyond U+FFFF is a surrogate pair in UTF-16
      }
      if (units + width > limit) break;
      if (text[at] == '\n') lastLineBreak = at;
      if (text[at] == ' ') lastSpace = at;
      units += width;
      at += bytes;
    }
    if (at == text.size()) {
      parts.emplace_back(text);
      break;
    }
    std::size_t cut = lastLineBreak > at / 2 ? lastLineBreak : lastSpace > 0 ? lastSpace : lastLineBreak;
    if (cut == 0) {  // no break to cut at: cut where the limit is, between units
      parts.emplace_back(text.substr(0, at));
      text.remove_prefix(at);
    } else {
      parts.emplace_back(text.substr(0, cut));
      text.remove_prefix(cut + 1);
    }
  }
  return parts;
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

struct TelegramNotifier::Call {
  std::vector<std::string> parts;
  std::size_t next = 0;
  std::chrono::steady_clock::time_point deadline;
  Done done;
};

TelegramNotifier::TelegramNotifier(TelegramSettings settings, TelegramOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      client_(options_.client, options_.curlLibrary) {
  if (std::optional<net::HttpUrl> api = net::parseHttpUrl(settings_.apiUrl))
    proxy_ = net::proxyFor(*api, settings_.proxies);
}

TelegramNotifier::~TelegramNotifier() {
  client_.cutOffAt(std::chrono::steady_clock::now(), std::string(kServerStopping));
}

void TelegramNotifier::stopBy(std::chrono::steady_clock::time_point deadline) {
  client_.cutOffAt(deadline, std::string(kServerStopping));
}

void TelegramNotifier::send(const ContactForm& form, Done done) {
  if (!configured()) return done({});
  sendToTelegram(form, [done = std::move(done)](SendResult result) {
    if (!result) base::log(base::LogLevel::Error, "Error sending message to Telegram: " + result.error());
    done(std::move(result));
  });
}

void TelegramNotifier::sendToTelegram(const ContactForm& submission, Done done) {
  auto call = std::make_shared<Call>();
  auto started = std::chrono::steady_clock::now();
  call->deadline = started + options_.callTimeout;
  // Every end of the call goes through `done` while the call is alive: it counts the call for metrics.
  const Call* self = call.get();
  call->done = [done = std::move(done), started, self](SendResult result) {
    contactCounts().chatCall(result.has_value(), std::chrono::steady_clock::now() - started,
                             self->parts.size());
    done(std::move(result));
  };
  if (!isAddressSafeToken(settings_.botToken)) {
    call->done(sendFailed("the bot token holds a character that can't go into a request address"));
    return;
  }
  if (!net::parseHttpUrl(settings_.apiUrl)) {
    call->done(sendFailed("the Bot API address is not an http or https address"));
    return;
  }
  call->parts = splitMessage(base::cleanUtf8(formatContactMessage(submission)));
  if (call->parts.size() > kTelegramMaxParts) {
    call->done(sendFailed("the message is too long: " + std::to_string(call->parts.size()) +
                          " parts, at most " + std::to_string(kTelegramMaxParts)));
    return;
  }
  sendPart(std::move(call));
}

void TelegramNotifier::sendPart(std::shared_ptr<Call> call) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(call->deadline - std::chrono::steady_clock::now());
  net::PostOptions post;
  post.contentType = "application/json";
  post.proxy = proxy_;
  post.timeout = std::max(left, std::chrono::milliseconds(1));
  post.connectTimeout = std::min(options_.connectTimeout, post.timeout);
  // Never sent twice: a message that went out on a reused connection closed without an answer would be
  // resent by libcurl, and reach the chat twice.
  post.freshConnection = true;
  std::string body = encodeSendMessageBody(settings_.chatId, call->parts[call->next]);
  client_.post(sendMessageUrl(settings_.apiUrl, settings_.botToken), std::move(body), std::move(post),
               [this, call](net::PostResult answer) mutable {
                 if (!answer) {
                   if (answer.error().cutOff) return call->done(std::unexpected(answer.error().message));
                   std::string reason = std::move(answer.error().message);
                   eraseAll(reason, settings_.botToken);
                   eraseAll(reason, proxyCredentials(proxy_));
                   return call->done(sendFailed(std::move(reason)));
                 }
                 if (answer->status != 200) {
                   // The body goes to the log; a service or relay that echoes the address must not put the
                   // token there.
                   eraseCutSecret(answer->body, settings_.botToken);
                   return call->done(std::unexpected("Telegram API error: " + answer->body +
                                                     ", Status Code: " + std::to_string(answer->status)));
                 }
                 if (++call->next == call->parts.size()) return call->done({});
                 sendPart(std::move(call));
               });
}

}  // namespace contact
