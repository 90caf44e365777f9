/*
 * Turns a contact form into Telegram messages and reports how that ended. send passes the form to
 * sendToTelegram, which checks the settings, splits the text into parts and pushes them to the
 * queue with one deadline for the whole call. The queue calls sendPart for a part, which posts it
 * and answers with success or a PartFailure, and describe turns the queue's final outcome into the
 * result for the caller. Error texts are stripped of the bot token and the proxy's credentials on
 * the way, because send logs them.
 */
#include "contact/telegram.hpp"

#include "contact/contact_counts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/logger.hpp"
#include "base/utf8.hpp"
#include "contact/markdown.hpp"
#include "net/http_url.hpp"
#include "web/http/http_date.hpp"

namespace contact {
namespace {

constexpr std::string_view kSendFailed = "failed to send HTTP request: ";

// The characters RFC 3986 allows unescaped in a path segment. '/', '?', '#' and '%' are not among
// them, as they would change where the path ends or how it is read.
bool isUnescapedPathChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

void eraseAll(std::string& text, std::string_view secret) {
  // An empty string is found at every position and erasing it removes nothing, so the loop below
  // would never end.
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.erase(at, secret.size());
}

// The HTTP client keeps only the start of a long body, which may end in the first part of a secret.
void eraseCutSecret(std::string& text, std::string_view secret) {
  eraseAll(text, secret);
  if (secret.empty()) return;
  // Whole copies are gone by now, so the longest piece possible is one byte short of the secret.
  // For the secret "aab" and a text ending in "aa", length 2 removes both letters; trying the
  // shortest first would stop after one. A text that merely happens to end like the secret's start
  // loses those bytes too.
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
  // The last '@' counts, because a password may hold one itself: "me:p@ss@proxy:3128" gives
  // "me:p@ss". Without an '@' the view is empty, which eraseAll ignores.
  std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

std::unexpected<std::string> sendFailed(std::string reason) {
  return std::unexpected(std::string(kSendFailed) + reason);
}

// The message's first nine lines, up to "*Bericht:*", without the line feed that ends them.
std::string formatContactHeader(const ContactForm& submission) {
  std::string message = "🔔 Nieuw contactformulier\n\n";
  message += "👤 *Naam:* " + escapeMarkdown(submission.Name) + "\n";
  message += "📧 *Email:* " + escapeMarkdown(submission.Email) + "\n";
  message += "📞 *Telefoon:* " + escapeMarkdown(submission.Phone) + "\n";
  message += "💻 *Computer:* " + escapeMarkdown(submission.Computer) + "\n";
  message += "🛠\uFE0F *Service:* " + escapeMarkdown(submission.Service) + "\n\n";
  message += "💬 *Bericht:*";
  return message;
}

}  // namespace

std::string formatContactMessage(const ContactForm& submission) {
  return formatContactHeader(submission) + "\n" + escapeMarkdown(submission.Message);
}

std::vector<std::string> contactMessageParts(const ContactForm& form) {
  std::string header = base::cleanUtf8(formatContactHeader(form));
  // Measured after cleaning, which may change the length: splitMessage must be told where the
  // header ends in the very text it gets.
  std::size_t headerBytes = header.size();
  return splitMessage(header + "\n" + base::cleanUtf8(escapeMarkdown(form.Message)), kTelegramMessageLimit,
                      headerBytes);
}

std::string encodeSendMessageBody(std::string_view chatId, std::string_view text) {
  nlohmann::ordered_json body;
  body["chat_id"] = base::cleanUtf8(chatId);
  body["parse_mode"] = "Markdown";
  body["text"] = base::cleanUtf8(text);
  // The arguments ask for compact output with characters beyond ASCII left as UTF-8. With the
  // replace handler dump puts a substitute for an invalid byte, where the default one would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool isAddressSafeToken(std::string_view token) noexcept {
  for (char c : token)
    if (!isUnescapedPathChar(c)) return false;
  return true;
}

// Slashes at the end of apiUrl are cut, so that "/bot" never follows another slash. The token goes
// in as it is: sendToTelegram has already refused one with characters that would need escaping.
std::string sendMessageUrl(std::string_view apiUrl, std::string_view botToken) {
  while (apiUrl.ends_with('/')) apiUrl.remove_suffix(1);
  std::string url(apiUrl);
  url += "/bot";
  url += botToken;
  url += "/sendMessage";
  return url;
}

// Reads the wait from both the JSON body and the Retry-After header and returns the longer: 5 s in
// the one and 30 s in the other give 30 s, as long as the cap allows it. None means that neither
// held a wait it could read, which differs from a wait of zero.
std::optional<std::chrono::milliseconds> retryAfterOf(const net::PostAnswer& answer,
                                                      std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::seconds> wait;
  auto take = [&wait](std::chrono::seconds seconds) {
    seconds = std::clamp(seconds, std::chrono::seconds(0), kTelegramLongestRetryAfter);
    if (!wait || seconds > *wait) wait = seconds;
  };
  // With exceptions turned off, a body that isn't JSON gives a discarded value. That is not an
  // object, so only the header is left to ask.
  nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  if (body.is_object() && body.contains("parameters") && body["parameters"].is_object()) {
    // On a non-const object a missing "retry_after" is added as null, which the number check then
    // passes over.
    const nlohmann::json& after = body["parameters"]["retry_after"];
    if (after.is_number()) {
      // Whole seconds from Telegram; a fraction from a relay is rounded up, a negative wait is none.
      double seconds = std::min(after.get<double>(), static_cast<double>(kTelegramLongestRetryAfter.count()));
      // The cap was applied while this was still a double, since converting one beyond the range
      // of int64_t is undefined. So 2.3 becomes 3, and 1e300 becomes the cap.
      take(std::chrono::seconds(seconds > 0 ? static_cast<std::int64_t>(std::ceil(seconds)) : 0));
    }
  }
  std::string_view header = answer.retryAfter;
  if (!header.empty() &&
      std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Six digits make at most 999999, which fits a long, so stol can't throw however long the
    // header is.
    std::string_view digits = header.substr(0, 6);  // past a day anyway
    take(std::chrono::seconds(std::stol(std::string(digits))));
  } else if (std::optional<std::time_t> date = web::parseHttpDate(header)) {
    auto at = std::chrono::system_clock::from_time_t(*date);
    // Rounded up, so that the new try doesn't come before the date: 1.2 s ahead becomes 2 s. A
    // date already past is a wait of zero, not a missing one.
    take(at > now ? std::chrono::ceil<std::chrono::seconds>(at - now) : std::chrono::seconds(0));
  }
  if (!wait) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*wait);
}

TelegramNotifier::TelegramNotifier(TelegramSettings settings, TelegramOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      queue_([this](const std::string& part, std::chrono::steady_clock::time_point deadline,
                    ChatQueue::PartDone done) { sendPart(part, deadline, std::move(done)); },
             {options_.chatInterval, options_.leastTimeForAMessage, options_.maxQueuedMessages,
              kTelegramMaxPartialMessages, kTelegramPartialMemory}),
      client_(options_.client, options_.curlLibrary) {
  // With an address that can't be parsed proxy_ is left as it was, which does no harm, as
  // sendToTelegram refuses such an address before anything is queued.
  if (std::optional<net::HttpUrl> api = net::parseHttpUrl(settings_.apiUrl))
    proxy_ = net::proxyFor(*api, settings_.proxies);
}

TelegramNotifier::~TelegramNotifier() {
  client_.cutOffAt(std::chrono::steady_clock::now(), std::string(kServerStopping));
  queue_.close();
}

void TelegramNotifier::stopBy(std::chrono::steady_clock::time_point deadline) {
  // Queue and client get the same deadline, so that waiting messages and running requests end by
  // one limit.
  queue_.stopBy(deadline);
  client_.cutOffAt(deadline, std::string(kServerStopping));
}

void TelegramNotifier::send(const ContactForm& form, Done done) {
  // When configured() is false the caller gets a success, and nothing is sent, logged or counted.
  if (!configured()) return done({});
  sendToTelegram(form, [done = std::move(done)](SendResult result) {
    if (!result) base::log(base::LogLevel::Error, "Error sending message to Telegram: " + result.error());
    done(std::move(result));
  });
}

namespace {

// What the visitor's call comes to, in the notifier's words, from how its message ended in the queue.
SendResult describe(const ChatQueue::Outcome& outcome, std::chrono::milliseconds callTimeout) {
  // Stays an error text for every end but Arrived, which returns at once.
  std::string error;
  switch (outcome.end) {
    case ChatQueue::End::Arrived:
      return {};
    case ChatQueue::End::PartFailed:
      error = outcome.failure;
      break;
    case ChatQueue::End::Full:
      error = std::string(kSendFailed) + "too many messages are waiting for the chat";
      break;
    case ChatQueue::End::TimeUp:
      error = std::string(kSendFailed) + "the chat's turn did not come within the call's time limit of " +
              std::to_string(callTimeout.count()) + " ms";
      break;
    case ChatQueue::End::Stopped:
      error = std::string(kServerStopping);
      break;
  }
  // Tells whoever reads the log that the chat holds a piece of the message, as in "; 2 of 5 parts
  // arrived".
  if (outcome.arrived > 0)
    error +=
        "; " + std::to_string(outcome.arrived) + " of " + std::to_string(outcome.parts) + " parts arrived";
  return std::unexpected(std::move(error));
}

}  // namespace

void TelegramNotifier::sendToTelegram(const ContactForm& submission, Done done) {
  // Taken before the text is split, so that the measured duration and the deadline both cover the
  // whole call.
  auto started = std::chrono::steady_clock::now();
  // Every end of the call goes through here: it counts the call for metrics.
  auto finish = [done = std::move(done), started](SendResult result, std::size_t parts) {
    contactCounts().chatCall(result.has_value(), std::chrono::steady_clock::now() - started, parts);
    done(std::move(result));
  };
  if (!isAddressSafeToken(settings_.botToken))
    return finish(sendFailed("the bot token holds a character that can't go into a request address"), 0);
  if (!net::parseHttpUrl(settings_.apiUrl))
    return finish(sendFailed("the Bot API address is not an http or https address"), 0);
  std::vector<std::string> parts = contactMessageParts(submission);
  // Refused as a whole before anything is queued, so that the chat never gets the beginning of a
  // message that is too long. The count still goes to the metrics, while the two refusals above
  // report 0 parts.
  if (parts.size() > kTelegramMaxParts) {
    std::size_t count = parts.size();
    return finish(sendFailed("the message is too long: " + std::to_string(count) + " parts, at most " +
                             std::to_string(kTelegramMaxParts)),
                  count);
  }
  // The deadline is one point in time for all parts: what the first ones use up, waiting for the
  // chat's turn included, is missing for the later ones.
  queue_.push(std::move(parts), started + options_.callTimeout,
              [finish = std::move(finish), timeout = options_.callTimeout](ChatQueue::Outcome outcome) {
                finish(describe(outcome, timeout), outcome.parts);
              });
}

void TelegramNotifier::sendPart(const std::string& part, std::chrono::steady_clock::time_point deadline,
                                ChatQueue::PartDone done) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  net::PostOptions post;
  post.contentType = "application/json";
  post.proxy = proxy_;
  // At least 1 ms, because libcurl takes a time-out of 0 as no limit. A deadline 3 ms past gives
  // -3 and so 1; 0.4 ms left was already rounded up to 1.
  post.timeout = std::max(left, std::chrono::milliseconds(1));
  // Connecting is part of the request's time, so its limit is never the larger one.
  post.connectTimeout = std::min(options_.connectTimeout, post.timeout);
  // Never sent twice: a message that went out on a reused connection closed without an answer would be
  // resent by libcurl, and reach the chat twice.
  post.freshConnection = true;
  client_.post(
      sendMessageUrl(settings_.apiUrl, settings_.botToken), encodeSendMessageBody(settings_.chatId, part),
      std::move(post), [this, done = std::move(done)](net::PostResult answer) {
        if (!answer) {
          // A request cut off by a stop keeps its own message, without the "failed to send"
          // prefix, and is marked by the last field.
          if (answer.error().cutOff)
            return done(std::unexpected(PartFailure{answer.error().message, {}, true}));
          std::string reason = std::move(answer.error().message);
          // The client's message may quote the request address, which contains the token, or the
          // proxy's address with its password.
          eraseAll(reason, settings_.botToken);
          eraseAll(reason, proxyCredentials(proxy_));
          return done(std::unexpected(PartFailure{sendFailed(std::move(reason)).error(), {}, false}));
        }
        if (answer->status == 200) return done({});
        // Only a 429 says the message was refused unsent, so that sending it again makes no double.
        std::optional<std::chrono::milliseconds> retryAfter;
        // A 429 without a readable wait gets the chat's usual interval. For other statuses
        // retryAfter stays empty, which tells the queue that no new try is due.
        if (answer->status == 429)
          retryAfter =
              retryAfterOf(*answer, std::chrono::system_clock::now()).value_or(options_.chatInterval);
        // The body goes to the log; a service or relay that echoes the address must not put the
        // token there.
        eraseCutSecret(answer->body, settings_.botToken);
        // Built only after the token has been erased, since this text travels through the queue
        // and describe into the log line in send.
        done(std::unexpected(PartFailure{
            "Telegram API error: " + answer->body + ", Status Code: " + std::to_string(answer->status),
            retryAfter, false}));
      });
}

}  // namespace contact
