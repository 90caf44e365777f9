#pragma once
// The chat notifier: sends contact-form submissions to a Telegram chat through the Bot API's sendMessage,
// many at once without a thread each, each bounded in time.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contact/limits.hpp"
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

// The longest message text Telegram takes, in UTF-16 code units after its markup is parsed.
inline constexpr std::size_t kTelegramMessageLimit = 4096;

// The most messages one submission may become; a longer one is refused before anything is sent.
inline constexpr std::size_t kTelegramMaxParts = 8;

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
};

// The error text of a submission that a stop cut off.
inline constexpr std::string_view kServerStopping = "server stopping";

// The Dutch message for `submission`: ten lines joined by line feeds, each value escaped by escapeMarkdown.
std::string formatContactMessage(const ContactForm& form);

// `text` (valid UTF-8, as base::cleanUtf8 gives it) cut into messages of at most `limit` UTF-16 code units
// each, in order; text that fits comes back whole. A cut goes at a line break (when one lies in the second
// half of the part) or else a space, which is dropped; only a run without either is cut elsewhere, and then
// never inside a character or between a backslash and the character it escapes. Markup is counted as if it
// stayed, so each part is within the limit after Telegram has parsed it too.
std::vector<std::string> splitMessage(std::string_view text, std::size_t limit = kTelegramMessageLimit);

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

  // POSTs the message for `form` as JSON; a text longer than one message takes goes as several, in
  // order, each sent once the one before it was accepted. `done` gets success once every part had status
  // 200 exactly; "Telegram API error: <body>, Status Code: <status>" for the first part with any other
  // status; "failed to send HTTP request: <reason>" when a request can't be formed or sent, no answer
  // arrives in time or none can start within the start wait; kServerStopping when a stop cut it off. The
  // token never appears in an error. `done` is called exactly once, on the notifier's own thread, never from
  // within this call, unless the request can't be formed at all (a token an address can't carry, a message of
  // too many parts): then at once. Thread-safe.
  void sendToTelegram(const ContactForm& form, Done done);

  // sendToTelegram when the notifier is configured, with a failure logged as "Error sending message to
  // Telegram: <error>"; else success at once, nothing sent or logged. Thread-safe.
  void send(const ContactForm& form, Done done) override;

  // From `deadline` on, every call still waiting or running ends with kServerStopping, and so does every
  // later one. Thread-safe.
  void stopBy(std::chrono::steady_clock::time_point deadline) override;

 private:
  struct Call;
  void sendPart(std::shared_ptr<Call> call);

  TelegramSettings settings_;
  TelegramOptions options_;
  std::string proxy_;  // worked out once from the proxy settings
  net::HttpClient client_;
};

}  // namespace contact
