/*
 * Turns the renewal state into JSON text and back. The renderer writes an absent time as "", and
 * the parser takes "", null and a missing field alike as absent. A field of the wrong type fails
 * the whole parse with a message naming it, so the caller gets either a complete state or none.
 */
#include "acme/renewal_state.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

#include "acme/limits.hpp"

namespace acme {
namespace {

using nlohmann::json;

// Failures counted in a row: past the count where back-off reaches its longest, more add nothing.
constexpr int kMostFailures = 1000;
// The last error as kept in the file.
constexpr std::size_t kMaxKeptError = 1000;

}  // namespace

std::string formatRfc3339(SystemTime when) {
  // Rounds down to the whole second before converting, so 03:04:05.9 is written as 03:04:05.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::expected<RenewalState, std::string> parseRenewalState(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // fails the check below.
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (!document.is_object()) return std::unexpected("not a JSON object");
  RenewalState state;
  // Leaves the target at its default when the field is missing or null.
  auto stringField = [&](const char* key, std::string& into) -> std::expected<void, std::string> {
    auto found = document.find(key);
    if (found == document.end() || found->is_null()) return {};
    if (!found->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
    into = found->get<std::string>();
    return {};
  };
  auto timeField = [&](const char* key, std::optional<SystemTime>& into) -> std::expected<void, std::string> {
    std::string value;
    if (auto read = stringField(key, value); !read) return read;
    if (value.empty()) return {};
    into = parseRfc3339(value);
    if (!into) return std::unexpected(std::string("\"") + key + "\" is not a date");
    return {};
  };
  // All five reads run in the order listed, each filling its part of the state; the first one that
  // failed gives the message.
  for (auto read : {stringField("order", state.orderUrl), stringField("challenge", state.challenge),
                    stringField("lastError", state.lastError), timeField("nextAttempt", state.nextAttempt),
                    timeField("lastAttempt", state.lastAttempt)})
    if (!read) return std::unexpected(read.error());
  if (!state.orderUrl.empty() && !usableUrl(state.orderUrl))
    return std::unexpected("\"order\" is not a usable URL");
  // Unlike the text fields, a null here is refused; only a missing count leaves 0. A fraction such
  // as 2.0 is refused too.
  if (auto failures = document.find("failures"); failures != document.end()) {
    if (!failures->is_number_integer() || failures->get<long long>() < 0)
      return std::unexpected("\"failures\" is not a count");
    // Limited while still a long long, so that a count too large for int is not cut off by the
    // cast: 5000000000 becomes 1000.
    state.failures = static_cast<int>(std::min<long long>(failures->get<long long>(), kMostFailures));
  }
  return state;
}

std::string renderRenewalState(const RenewalState& state) {
  json document = json::object();
  document["order"] = state.orderUrl;
  document["challenge"] = state.challenge;
  document["failures"] = state.failures;
  document["nextAttempt"] = state.nextAttempt ? formatRfc3339(*state.nextAttempt) : "";
  document["lastAttempt"] = state.lastAttempt ? formatRfc3339(*state.lastAttempt) : "";
  document["lastError"] = state.lastError.substr(0, kMaxKeptError);
  // The cut above counts bytes and may split a UTF-8 character, and an error text may hold invalid
  // bytes anyway. The replace handler writes a substitute character for these, where the default
  // would throw.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace acme
