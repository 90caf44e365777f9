#pragma once
// The chat notifier: sends contact-form submissions to a Telegram chat through the Bot API's sendMessage,
// paced as the chat allows (one queue for the chat, on a thread of its own), each bounded in time.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contact/chat_queue.hpp"
#include "contact/limits.hpp"
#include "contact/message_parts.hpp"
#include "contact/notifier.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace contact {

// The whole submission to the chat service, all its messages, from handing it over to the last answer.
inline constexpr std::chrono::milliseconds kTelegramCallTimeout = std::chrono::seconds(30);

// Connecting to the chat service (or its proxy), TLS handshake included.
inline constexpr std::chrono::milliseconds kTelegramConnectTimeout = std::chrono::seconds(10);

// Chat calls running at once: enough for a burst of visitors, few enough for the chat service's limits.
inline constexpr std::size_t kTelegramMaxCalls = 64;

// Chat calls waiting for a free slot; beyond that a submission is refused at once (memory stays bounded).
inline constexpr std::size_t kTelegramMaxWaitingCalls = 4096;

// A chat call that can't start within this time is refused (the visitor sees the send error) and never sent.
inline constexpr std::chrono::milliseconds kTelegramStartWait = std::chrono::seconds(3);

// The most messages one submission may become; a longer one is refused before anything is sent.
inline constexpr std::size_t kTelegramMaxParts = 8;

// Telegram asks for no more than about one message a second to one chat, and refuses faster ones (429).
// Counted from one message's answer to the next one's start, so the service sees them at least this far
// apart.
inline constexpr std::chrono::milliseconds kTelegramChatInterval = std::chrono::seconds(1);

// A message goes to the chat only with at least this much of its call's time left: one sent with less would
// likely time out, and might still reach the chat after its visitor was told it failed.
inline constexpr std::chrono::milliseconds kTelegramLeastTimeForAMessage = std::chrono::seconds(1);

// Submissions waiting for the chat: at one message a second, one further back could not start within its
// call's time limit, so it is refused at once instead of after a wait.
inline constexpr std::size_t kTelegramMaxQueuedMessages = kTelegramCallTimeout / kTelegramChatInterval;

// A submission of which only the first messages arrived is remembered this long, so that its second try
// sends only the rest; a visitor told to try again does so within minutes, or not at all.
inline constexpr std::chrono::milliseconds kTelegramPartialMemory = std::chrono::hours(1);

// How many such submissions are remembered at most (the oldest forgotten first): a few words each.
inline constexpr std::size_t kTelegramMaxPartialMessages = 1000;

// The longest wait a 429 can ask for that is taken as given; anything longer passes every call's time
// limit anyway.
inline constexpr std::chrono::seconds kTelegramLongestRetryAfter = std::chrono::hours(24);

// A submission's reservation of its client key must outlast its call: the wait for a free slot and the call.
static_assert(kTelegramStartWait + kTelegramCallTimeout < kReservationLimit);

// What the operator configures: where the Bot API is, the bot and chat, and the proxies to reach it through.
struct TelegramSettings {
  std::string apiUrl;    // the Bot API's base address, e.g. "https://api.telegram.org"; a path is kept
  std::string botToken;  // goes into the request address unchanged
  std::string chatId;    // sent as a JSON string, whatever it looks like
  net::ProxySettings proxies = {};
};

struct TelegramOptions {
  // The whole submission, all its messages together, from the moment it is handed over.
  std::chrono::milliseconds callTimeout = kTelegramCallTimeout;
  std::chrono::milliseconds connectTimeout = kTelegramConnectTimeout;
  net::ClientLimits client = {kTelegramMaxCalls, kTelegramMaxWaitingCalls, kTelegramStartWait};
  std::string curlLibrary = std::string(net::kCurlLibrary);  // loaded at the first send
  std::chrono::milliseconds chatInterval = kTelegramChatInterval;
  std::chrono::milliseconds leastTimeForAMessage = kTelegramLeastTimeForAMessage;
  std::size_t maxQueuedMessages = kTelegramMaxQueuedMessages;
};

// The error text of a submission that a stop cut off.
inline constexpr std::string_view kServerStopping = "server stopping";

// The Dutch message for `submission`: ten lines joined by line feeds, each value escaped by escapeMarkdown.
std::string formatContactMessage(const ContactForm& form);

// The messages `form` goes to the chat as: formatContactMessage's text, with bytes that are not UTF-8 made
// U+FFFD, cut by splitMessage so that its first nine lines (up to "*Bericht:*") stay together in the first.
std::vector<std::string> contactMessageParts(const ContactForm& form);

// How long a 429 answer asks to wait before the next message: the larger of its JSON body's
// "parameters.retry_after" and its Retry-After header (seconds, or an HTTP date, read against `now`), at most
// kTelegramLongestRetryAfter; nothing when it names no wait.
std::optional<std::chrono::milliseconds> retryAfterOf(const net::PostAnswer& answer,
                                                      std::chrono::system_clock::time_point now);

// The compact JSON body {"chat_id":...,"parse_mode":"Markdown","text":...}, members in that order. Bytes that
// are not valid UTF-8 are sent as U+FFFD, one per byte.
std::string encodeSendMessageBody(std::string_view chatId, std::string_view text);

// Whether `token` can go into the request address as it is: letters, digits and - . _ ~ ! $ & ' ( ) * + , ; =
// : @ (the characters of an address path that need no escaping, without "/" and "%"). Anything else, such as
// a space, a control character, "/", "?", "#", "%" or a non-ASCII byte, would change or break the address.
bool isAddressSafeToken(std::string_view token) noexcept;

// The sendMessage address: `apiUrl` without its trailing "/", then "/bot", the token and "/sendMessage".
std::string sendMessageUrl(std::string_view apiUrl, std::string_view botToken);

class TelegramNotifier final : public Notifier {
 public:
  explicit TelegramNotifier(TelegramSettings settings, TelegramOptions options = {});
  // Ends the calls still running with kServerStopping, each `done` called before this returns.
  ~TelegramNotifier() override;
  TelegramNotifier(const TelegramNotifier&) = delete;
  TelegramNotifier& operator=(const TelegramNotifier&) = delete;

  // Whether both the bot token and the chat id are set; without them nothing is ever sent.
  bool configured() const noexcept { return !settings_.botToken.empty() && !settings_.chatId.empty(); }

  // POSTs the message for `form` as JSON, in the chat's queue: one message to the chat at a time, the next
  // only kTelegramChatInterval after the answer to the one before; a text longer than one message takes goes
  // as several, in order and with no other submission's between them. A 429 is sent again after the wait it
  // asks for, unless that wait passes the call's time limit. A submission of which only the first messages
  // arrived is remembered (kTelegramPartialMemory): the same text sent again sends only the rest.
  // `done` gets success once every part had status 200 exactly; "Telegram API error: <body>, Status Code:
  // <status>" for the first part with any other status; "failed to send HTTP request: <reason>" when a
  // request can't be formed or sent, no answer arrives in time, its turn does not come within the call's time
  // limit or the queue is full; kServerStopping when a stop cut it off. When some parts did arrive, the error
  // ends in "; <N> of <M> parts arrived". The token never appears in an error. `done` is called exactly once,
  // on the notifier's own threads, never from within this call, unless the request can't be formed at all (a
  // token an address can't carry, a message of too many parts): then at once. Thread-safe.
  void sendToTelegram(const ContactForm& form, Done done);

  // sendToTelegram when the notifier is configured, with a failure logged as "Error sending message to
  // Telegram: <error>"; else success at once, nothing sent or logged. Thread-safe.
  void send(const ContactForm& form, Done done) override;

  // From `deadline` on, every call still waiting or running ends with kServerStopping, and so does every
  // later one. Thread-safe.
  void stopBy(std::chrono::steady_clock::time_point deadline) override;

  // How many submissions are waiting for the chat or on their way. Thread-safe.
  std::size_t queued() const { return queue_.size(); }

 private:
  void sendPart(const std::string& part, std::chrono::steady_clock::time_point deadline,
                ChatQueue::PartDone done);

  TelegramSettings settings_;
  TelegramOptions options_;
  std::string proxy_;  // worked out once from the proxy settings
  // The queue's thread sends through the client, and the client's answers end the queue's messages: the
  // queue is closed first and goes last.
  ChatQueue queue_;
  net::HttpClient client_;
};

}  // namespace contact
