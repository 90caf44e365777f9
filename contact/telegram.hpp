#pragma once
// The chat notifier: sends one contact-form submission to a Telegram chat through the Bot API's sendMessage.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "contact/limits.hpp"
#include "net/proxy_env.hpp"
#include "pages/page_data.hpp"

namespace contact {

struct TelegramTarget {
  std::string apiUrl;    // the Bot API's base address, e.g. "https://api.telegram.org"; a path is kept
  std::string botToken;  // goes into the request address unchanged
  std::string chatId;    // sent as a JSON string, whatever it looks like
};

struct TelegramOptions {
  std::chrono::milliseconds callTimeout = kTelegramCallTimeout;
  std::chrono::milliseconds connectTimeout = kTelegramConnectTimeout;
  net::EnvLookup env = net::processEnv;  // where the proxy variables are read
};

// The Dutch message for `form`: ten lines joined by line feeds, each value escaped by escapeMarkdown.
std::string formatContactMessage(const ContactForm& form);

// The compact JSON body {"chat_id":...,"parse_mode":"Markdown","text":...}, members in that order. Bytes that
// are not valid UTF-8 are sent as U+FFFD, one per byte.
std::string encodeSendMessageBody(std::string_view chatId, std::string_view text);

// Whether `token` can go into the request address as it is: letters, digits and - . _ ~ ! $ & ' ( ) * + , ; =
// : @ (the characters of an address path that need no escaping, without "/" and "%"). Anything else, such as
// a space, a control character, "/", "?", "#", "%" or a non-ASCII byte, would change or break the address.
bool isAddressSafeToken(std::string_view token) noexcept;

// The sendMessage address: `apiUrl` without its trailing "/", then "/bot", the token and "/sendMessage".
std::string sendMessageUrl(std::string_view apiUrl, std::string_view botToken);

// POSTs the message for `form` as JSON and waits for the answer: success on status 200 exactly (its body is
// not read), "Telegram API error: <body>, Status Code: <status>" on any other status, and "failed to send
// HTTP request: <reason>" when the request can't be formed or sent or no answer arrives. The token never
// appears in an error: it is left out of the client's message and of the answer's body wherever it occurs.
// Blocks for up to the call's time limit. Thread-safe.
std::expected<void, std::string> sendToTelegram(const TelegramTarget& target, const ContactForm& form,
                                                const TelegramOptions& options = {});

}  // namespace contact
