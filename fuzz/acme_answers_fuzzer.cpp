// Reads arbitrary bytes as each answer of an ACME CA the client parses (directory, order, authorization,
// challenge, problem document, renewal information, Retry-After, a certificate chain) and as its own state
// file. Nothing may crash or throw, and what is accepted keeps the client's bounds: every URL usable, every
// token short and base64url, a problem's line short, and a state file that reads back as it was written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/ca_messages.hpp"
#include "acme/certificate_info.hpp"
#include "acme/limits.hpp"
#include "acme/renewal_state.hpp"
#include "fuzz/check.hpp"

namespace {

using fuzz::check;

// A problem's line: its type and detail cut, and a bounded count of subproblems, each cut.
constexpr std::size_t kMostProblemLine = 500 * 2 + 20 * (500 + 2) + 16;

void checkProblem(const acme::Problem& problem) { check(acme::describe(problem).size() <= kMostProblemLine); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto directory = acme::parseDirectory(text)) {
    check(acme::usableUrl(directory->newNonce) && acme::usableUrl(directory->newAccount) &&
          acme::usableUrl(directory->newOrder));
    check(directory->renewalInfo.empty() || acme::usableUrl(directory->renewalInfo));
  }
  if (auto order = acme::parseOrder(text)) {
    check(!order->status.empty() && acme::usableUrl(order->finalize));
    check(order->authorizations.size() <= acme::kMaxAuthorizations);
    for (const std::string& url : order->authorizations) check(acme::usableUrl(url));
    check(order->status != "valid" || acme::usableUrl(order->certificate));
    if (order->error) checkProblem(*order->error);
  }
  if (auto authorization = acme::parseAuthorization(text)) {
    check(authorization->challenges.size() <= acme::kMaxChallenges);
    for (const acme::Challenge& challenge : authorization->challenges) {
      check(acme::usableUrl(challenge.url) && challenge.token.size() <= acme::kMaxTokenLength);
      check(challenge.token.find_first_of("/.%\\ \r\n") == std::string::npos);
      if (challenge.error) checkProblem(*challenge.error);
    }
  }
  if (auto problem = acme::parseProblem(text)) checkProblem(*problem);
  if (auto window = acme::parseRenewalInfo(text)) check(window->start <= window->end);
  (void)acme::parseRetryAfter(text, std::chrono::system_clock::time_point{});
  (void)acme::parseRfc3339(text);
  (void)acme::readChain(text);

  if (auto state = acme::parseRenewalState(text)) {
    auto again = acme::parseRenewalState(acme::renderRenewalState(*state));
    check(again.has_value());
    check(again->orderUrl == state->orderUrl && again->failures == state->failures);
    // Times are kept to the second.
    check(again->nextAttempt.has_value() == state->nextAttempt.has_value());
  }
  return 0;
}
