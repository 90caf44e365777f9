/*
 * Carries out the signed requests of one CA conversation and turns answers into values or a
 * CaError. The directory must be loaded first and the account found next, since the order requests
 * are signed with the account's URL. Signed requests go through one function, which takes a nonce,
 * signs, sends and keeps the nonce that came back for the next request. The directory and renewal
 * information are read with plain GETs that need neither nonce nor account. The stored nonce,
 * directory and account URL aren't locked here, so use one session from one thread at a time.
 */
#include "acme/ca_session.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "acme/base64url.hpp"
#include "acme/jws.hpp"
#include "acme/limits.hpp"
#include "base/logger.hpp"

namespace acme {
namespace {

using nlohmann::json;

// A nonce is base64url (RFC 8555 section 6.5.1), a few dozen characters; a longer or odder one is dropped.
constexpr std::size_t kMaxNonceLength = 256;
constexpr std::string_view kJose = "Content-Type: application/jose+json";

// A missing field and an unreadable one both give nothing. A date is measured against the clock at
// the moment of reading.
std::optional<std::chrono::seconds> retryAfterOf(const net::HttpAnswer& answer) {
  auto value = answer.header("retry-after");
  if (!value) return std::nullopt;
  return parseRetryAfter(*value, std::chrono::system_clock::now());
}

// For failures without a problem document or a wait to pass on. T can't be deduced from the
// message, so callers name it.
template <typename T>
CaResult<T> failed(std::string message) {
  return std::unexpected(CaError{std::move(message), std::nullopt, std::nullopt});
}

template <typename T, typename Parse>
CaResult<T> parsed(const net::HttpAnswer& answer, Parse parse) {
  auto value = parse(answer.body);
  if (!value) return failed<T>(value.error());
  return std::move(*value);
}

}  // namespace

// The wait is filled in whether or not there is a problem document. Without one, the message reads
// like "the renewal information: status 503".
CaError errorOf(const net::HttpAnswer& answer, std::string_view what) {
  CaError error{std::string(what) + ": status " + std::to_string(answer.status), parseProblem(answer.body),
                retryAfterOf(answer)};
  if (error.problem) error.message = std::string(what) + ": " + describe(*error.problem);
  return error;
}

// The session keeps references to `http` and `accountKey`, so both must outlive it. Nothing is
// sent yet.
CaSession::CaSession(CaHttp& http, const P256Key& accountKey, std::string directoryUrl)
    : http_(http),
      key_(accountKey),
      directoryUrl_(std::move(directoryUrl)),
      thumbprint_(jwkThumbprint(key_.jwk())) {}

CaResult<Directory> CaSession::loadDirectory() {
  auto answer = http_.call(net::Method::Get, directoryUrl_, {}, {}, kMaxJsonAnswer);
  if (!answer)
    return failed<Directory>("the directory " + directoryUrl_ + " could not be read: " + answer.error());
  if (answer->status != 200) return std::unexpected(errorOf(*answer, "the directory " + directoryUrl_));
  auto directory = parsed<Directory>(*answer, parseDirectory);
  // Stored only after a full parse, so a failed reload leaves the earlier directory in place.
  if (directory) directory_ = *directory;
  return directory;
}

// Decoding serves only as a check; its bytes are dropped. An unfit value leaves the stored nonce
// as it was.
void CaSession::keepNonce(const net::HttpAnswer& answer) {
  auto value = answer.header("replay-nonce");
  if (!value || value->empty() || value->size() > kMaxNonceLength || !fromBase64url(*value)) return;
  nonce_ = std::move(*value);
}

// Reads directory_ unchecked, so the caller must have made sure it is set, as post() does.
CaResult<std::string> CaSession::nonce() {
  // The exchange empties the store, so a nonce is handed out once and can't sign two requests.
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto answer = http_.call(net::Method::Head, directory_->newNonce, {}, {}, kMaxJsonAnswer);
  if (!answer) return failed<std::string>("no nonce: " + answer.error());
  keepNonce(*answer);
  if (nonce_.empty())
    return failed<std::string>("no nonce: the CA gave none (status " + std::to_string(answer->status) + ")");
  return std::exchange(nonce_, std::string());
}

CaResult<net::HttpAnswer> CaSession::post(const std::string& url, const std::string& payload, bool withKey,
                                          std::size_t maxBody, std::vector<std::string> headers) {
  if (!directory_) return failed<net::HttpAnswer>("the directory has not been read");
  if (!withKey && accountUrl_.empty()) return failed<net::HttpAnswer>("no account yet");
  // 0 stands for the usual limit on a JSON answer.
  if (maxBody == 0) maxBody = kMaxJsonAnswer;
  headers.emplace_back(kJose);
  // `attempt` counts the repeats: with kMaxNonceRetries at 2, attempts 0, 1 and 2 would send three
  // requests.
  for (int attempt = 0;; ++attempt) {
    auto fresh = nonce();
    if (!fresh) return std::unexpected(fresh.error());
    // Signed anew in each round, because the nonce is part of what is signed.
    auto body = signJws(key_, JwsHeader{url, *fresh, withKey ? std::string() : accountUrl_}, payload);
    if (!body) return failed<net::HttpAnswer>("could not sign a request: " + body.error());
    // `headers` is copied, not moved, as another round may need it.
    auto answer = http_.call(net::Method::Post, url, std::move(*body), headers, maxBody);
    if (!answer) return failed<net::HttpAnswer>(url + ": " + answer.error());
    // Comes before the status check so that an error's nonce is kept too; the retry then needs no
    // extra HEAD request.
    keepNonce(*answer);
    // Redirects count as success here too, so a caller that needs a certain status must check it
    // itself.
    if (answer->status < 400) return std::move(*answer);
    CaError error = errorOf(*answer, url);
    // badNonce is the one error the CA wants retried at once, with the nonce it just gave (or a new one).
    if (error.problem && isAcmeError(*error.problem, "badNonce") && attempt < kMaxNonceRetries) {
      base::log(base::LogLevel::Debug, "acme: the CA refused a nonce; sending again with a fresh one");
      continue;
    }
    return std::unexpected(std::move(error));
  }
}

CaResult<std::string> CaSession::account(const std::string& email) {
  json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = json::array({"mailto:" + email});
  // Without a directory the empty URL isn't used, since post() fails first. The replace handler
  // swaps invalid UTF-8 in the email for a replacement character, where the default would throw.
  auto answer = post(directory_ ? directory_->newAccount : std::string(),
                     payload.dump(-1, ' ', false, json::error_handler_t::replace), true);
  if (!answer) return std::unexpected(answer.error());
  auto location = answer->header("location");
  if (!location || !usableUrl(*location)) return failed<std::string>("the CA named no usable account URL");
  json account = json::parse(answer->body, nullptr, false);
  if (account.is_object()) {
    auto status = account.find("status");
    // Only a status that is present and not "valid" refuses the account; a body without one, or
    // that isn't JSON, passes.
    if (status != account.end() && status->is_string() && *status != "valid")
      return failed<std::string>("the account is " + status->get<std::string>().substr(0, 40));
  }
  // Set after the checks, so a refused account doesn't become the signer of later requests.
  accountUrl_ = *location;
  return accountUrl_;
}

CaResult<NewOrder> CaSession::newOrder(const std::vector<std::string>& domains, const std::string& replaces) {
  // Starts as an array, so an empty `domains` is sent as [] and not as null.
  json identifiers = json::array();
  for (const std::string& domain : domains) identifiers.push_back({{"type", "dns"}, {"value", domain}});
  json payload = {{"identifiers", std::move(identifiers)}};
  if (!replaces.empty()) payload["replaces"] = replaces;
  auto answer = post(directory_ ? directory_->newOrder : std::string(),
                     payload.dump(-1, ' ', false, json::error_handler_t::replace), false);
  if (!answer) return std::unexpected(answer.error());
  auto location = answer->header("location");
  if (!location || !usableUrl(*location)) return failed<NewOrder>("the CA named no usable order URL");
  auto order = parsed<Order>(*answer, parseOrder);
  if (!order) return std::unexpected(order.error());
  return NewOrder{*location, std::move(*order)};
}

// `retryAfter` is written once an answer is accepted, before its body is parsed, and becomes empty
// when the CA asked for no wait. If the request fails it is left untouched, and the wait is in the
// error.
CaResult<Order> CaSession::order(const std::string& url, std::optional<std::chrono::seconds>* retryAfter) {
  auto answer = post(url, "", false);
  if (!answer) return std::unexpected(answer.error());
  if (retryAfter) *retryAfter = retryAfterOf(*answer);
  return parsed<Order>(*answer, parseOrder);
}

CaResult<Authorization> CaSession::authorization(const std::string& url,
                                                 std::optional<std::chrono::seconds>* retryAfter) {
  auto answer = post(url, "", false);
  if (!answer) return std::unexpected(answer.error());
  if (retryAfter) *retryAfter = retryAfterOf(*answer);
  return parsed<Authorization>(*answer, parseAuthorization);
}

CaResult<Challenge> CaSession::respond(const std::string& url) {
  // The empty object is what starts validation; an empty payload would only read the challenge.
  auto answer = post(url, "{}", false);
  if (!answer) return std::unexpected(answer.error());
  return parsed<Challenge>(*answer, parseChallenge);
}

CaResult<Order> CaSession::finalize(const std::string& url, const std::string& csrDer) {
  // base64url text is plain ASCII, so the default dump can't meet invalid UTF-8.
  json payload = {{"csr", base64url(csrDer)}};
  auto answer = post(url, payload.dump(), false);
  if (!answer) return std::unexpected(answer.error());
  return parsed<Order>(*answer, parseOrder);
}

// The body is handed on as received; whether it is PEM isn't checked here.
CaResult<std::string> CaSession::chain(const std::string& url) {
  auto answer = post(url, "", false, kMaxChainAnswer, {"Accept: application/pem-certificate-chain"});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200)
    return failed<std::string>("the certificate chain came with status " + std::to_string(answer->status));
  return std::move(answer->body);
}

CaResult<RenewalAdvice> CaSession::renewalInfo(const std::string& renewalId) {
  if (!directory_ || directory_->renewalInfo.empty())
    return failed<RenewalAdvice>("the CA offers no renewal information");
  std::string url = directory_->renewalInfo;
  // Puts exactly one slash before the id when the directory's URL lacks it: ".../info" and "abc"
  // give ".../info/abc".
  if (!url.ends_with('/')) url += '/';
  url += renewalId;
  auto answer = http_.call(net::Method::Get, url, {}, {}, kMaxJsonAnswer);
  if (!answer) return failed<RenewalAdvice>("the renewal information could not be read: " + answer.error());
  if (answer->status != 200) return std::unexpected(errorOf(*answer, "the renewal information"));
  auto window = parsed<RenewalWindow>(*answer, parseRenewalInfo);
  if (!window) return std::unexpected(window.error());
  return RenewalAdvice{*window, retryAfterOf(*answer)};
}

}  // namespace acme
