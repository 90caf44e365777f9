#pragma once
// The CA's answers as values: the directory, orders, authorizations and their challenges, problem documents
// (RFC 7807 with ACME's error types), renewal information (RFC 9773), and the Retry-After field. Every parse
// takes hostile text: it never throws, bounds every list, and refuses what ACME doesn't allow.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace acme {

using SystemTime = std::chrono::system_clock::time_point;

// A problem document: what the CA says went wrong.
struct Problem {
  std::string type;                      // "urn:ietf:params:acme:error:badNonce", or another URI
  std::string detail;                    // the CA's words, cut to a length a log line takes
  std::vector<std::string> subproblems;  // "<identifier>: <type>: <detail>" of each name that failed
};

// The problem `body` holds: a JSON object with a string "type". Nothing for anything else.
std::optional<Problem> parseProblem(std::string_view body);
// True when `problem` is ACME's error `name` (e.g. "badNonce", "rateLimited").
bool isAcmeError(const Problem& problem, std::string_view name);
// The problem for a log line: its type without the ACME prefix, its detail and its subproblems.
std::string describe(const Problem& problem);

struct Directory {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;
  std::string renewalInfo;  // RFC 9773; "" when the CA offers none
};

struct Challenge {
  std::string type;  // "http-01", "tls-alpn-01", ...
  std::string url;
  std::string token;  // "" for a type that has none
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;      // "pending", "valid", "invalid", ...
  std::string identifier;  // the name it is for
  std::vector<Challenge> challenges;
};

struct Order {
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once valid
  std::optional<Problem> error;
};

// A window in which the CA would like the certificate renewed.
struct RenewalWindow {
  SystemTime start;
  SystemTime end;
};

// Each parse gives a message naming what is missing or malformed.
std::expected<Directory, std::string> parseDirectory(std::string_view body);
std::expected<Order, std::string> parseOrder(std::string_view body);
std::expected<Authorization, std::string> parseAuthorization(std::string_view body);
std::expected<Challenge, std::string> parseChallenge(std::string_view body);
std::expected<RenewalWindow, std::string> parseRenewalInfo(std::string_view body);

// How long Retry-After asks to wait, from `now`: delay-seconds or an HTTP-date (IMF-fixdate); a date in the
// past is zero. Nothing for anything else.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, SystemTime now);

// An RFC 3339 date-time ("2027-01-02T03:04:05Z", with fractions of a second or an offset), or nothing.
std::optional<SystemTime> parseRfc3339(std::string_view text);

// True for a URL the client will send to: https, printable ASCII without spaces, not longer than
// kMaxUrlLength.
bool usableUrl(std::string_view url);

}  // namespace acme
