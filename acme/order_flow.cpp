/*
 * Takes one certificate order from creation or resumption to a downloaded chain and its key.
 * Runner::run follows the order's status from pending through ready and processing to valid;
 * order_ holds the CA's latest answer, so a resumed order enters at the stage it had reached. The
 * CA session, challenge board, log and stop signal come from the caller's OrderSteps. Failures
 * return as an OrderFailure, whose flags tell a failed challenge or a dead order from a run that
 * was merely cut short.
 */
#include "acme/order_flow.hpp"

#include <algorithm>

#include "acme/certificate_info.hpp"
#include "acme/jws.hpp"
#include "acme/limits.hpp"

namespace acme {
namespace {

using Clock = std::chrono::steady_clock;

// For failures found here rather than reported by a CA call. The one argument fills both flags
// after the error, so a plain failure leaves them false.
OrderFailure failure(std::string message, bool challengeFailed = false) {
  return OrderFailure{CaError{std::move(message), std::nullopt, std::nullopt}, challengeFailed,
                      challengeFailed};
}

// Withdraws a published answer however the step ends.
class Published {
 public:
  Published(ChallengeBoard& board, std::string_view type, std::string key,
            const std::string& keyAuthorization)
      : board_(board), http_(type == kHttp01), key_(std::move(key)) {
    if (http_)
      board_.publishHttp(key_, keyAuthorization);
    else
      board_.publishTlsAlpn(key_, keyAuthorization);
  }
  ~Published() {
    if (http_)
      board_.withdrawHttp(key_);
    else
      board_.withdrawTlsAlpn(key_);
  }
  // A copy would withdraw the answer when it is destroyed, while the original still needs it
  // published.
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

 private:
  ChallengeBoard& board_;
  bool http_;
  std::string key_;
};

class Runner {
 public:
  // The deadline runs from construction on the steady clock, so setting the system time doesn't
  // move it. It is checked in waitToPoll alone: it ends the polling, not a call under way.
  explicit Runner(OrderSteps& steps) : s_(steps), deadline_(Clock::now() + kLongestOrder) {}

  std::expected<IssuedCertificate, OrderFailure> run(const std::string& resumeUrl) {
    if (auto started = start(resumeUrl); !started) return std::unexpected(started.error());
    // The stages are separate ifs, not alternatives, so one call carries an order through all that
    // remain. A resumed order that is "processing" skips to the second poll, and a "valid" one
    // goes straight to the download.
    if (order_.status == "pending") {
      for (const std::string& url : order_.authorizations)
        if (auto done = authorize(url); !done) return std::unexpected(done.error());
      // The authorizations were settled one by one, but order_ still says "pending"; it is fetched
      // again until the CA has moved the order on.
      auto ready = pollOrder({"pending"});
      if (!ready) return std::unexpected(ready.error());
    }
    if (order_.status == "ready") {
      if (auto finalized = finalize(); !finalized) return std::unexpected(finalized.error());
    }
    if (order_.status == "processing") {
      auto valid = pollOrder({"processing"});
      if (!valid) return std::unexpected(valid.error());
    }
    // Also reached when polling ended in "invalid" or an unknown status, since pollOrder succeeds
    // as soon as the order leaves the awaited one.
    if (order_.status != "valid") return std::unexpected(orderFailed());
    return download();
  }

 private:
  std::expected<void, OrderFailure> start(const std::string& resumeUrl) {
    if (!resumeUrl.empty()) {
      auto resumed = s_.session.order(resumeUrl);
      if (resumed && resumed->status != "invalid") {
        s_.log("acme: resuming the order " + resumeUrl + " (" + resumed->status + ")");
        url_ = resumeUrl;
        order_ = std::move(*resumed);
        return {};
      }
      s_.log("acme: the order " + resumeUrl + " can't be resumed (" +
             (resumed ? "it is invalid" : resumed.error().message) + "), ordering anew");
    }
    auto created = s_.session.newOrder(s_.domains, s_.replaces);
    if (!created) return std::unexpected(OrderFailure{created.error()});
    url_ = created->url;
    order_ = std::move(created->order);
    // The URL is kept before any challenge is answered, so a run cut short later can be resumed.
    // If it can't be kept, the run ends here.
    if (auto kept = s_.rememberOrder(url_); !kept)
      return std::unexpected(
          failure("the order " + url_ + " could not be kept in the state file: " + kept.error()));
    s_.log("acme: ordered a certificate for " + names() + " (" + url_ + ")");
    return {};
  }

  std::string names() const {
    std::string out;
    for (const std::string& domain : s_.domains) out += (out.empty() ? "" : ", ") + domain;
    return out;
  }

  // Sleeps before poll number `poll` (from 0) as the CA asked, within bounds, or by the doubling default;
  // false on a stop or past the order's deadline.
  bool waitToPoll(std::optional<std::chrono::seconds> retryAfter, int poll) {
    // Without a Retry-After, polls 0 to 4 wait 250 ms, 500 ms, 1 s, 2 s and 4 s, and later ones
    // stay at 4 s. A Retry-After of 0 becomes 1 s and one of 120 s becomes 30 s.
    std::chrono::milliseconds wait = kLongestDefaultPollWait;
    if (retryAfter)
      wait = std::clamp<std::chrono::seconds>(*retryAfter, kShortestPollWait, kLongestPollWait);
    else if (poll < 5)
      wait = std::min<std::chrono::milliseconds>(kFirstPollWait * (1 << poll), kLongestDefaultPollWait);
    // A wait that would end past the deadline isn't begun, so the run gives up at once instead of
    // sleeping first.
    if (Clock::now() + wait > deadline_) return false;
    return s_.stop.sleepFor(wait);
  }

  std::expected<void, OrderFailure> authorize(const std::string& url) {
    auto authorization = s_.session.authorization(url);
    if (!authorization) return std::unexpected(OrderFailure{authorization.error()});
    // A name already validated, as in a resumed order, needs no answer published.
    if (authorization->status == "valid") return {};
    // Only "invalid" counts as a failed challenge; another status, such as "expired", sets neither
    // flag. The status is the CA's text, so at most 40 characters of it go into the message.
    if (authorization->status != "pending")
      return std::unexpected(failure(
          "the authorization for " + authorization->identifier + " is " + authorization->status.substr(0, 40),
          authorization->status == "invalid"));
    auto challenge = std::find_if(authorization->challenges.begin(), authorization->challenges.end(),
                                  [&](const Challenge& c) { return c.type == s_.challengeType; });
    if (challenge == authorization->challenges.end() || challenge->token.empty())
      return std::unexpected(failure(
          "the CA offers no " + s_.challengeType + " challenge for " + authorization->identifier, true));
    std::string identifier = authorization->identifier;
    std::string keyAuth = keyAuthorization(challenge->token, s_.session.thumbprint());
    // The answer is up before the CA is told to look, and down once the authorization is settled.
    Published published(s_.board, s_.challengeType,
                        s_.challengeType == kHttp01 ? challenge->token : identifier, keyAuth);
    s_.log("acme: answering the " + s_.challengeType + " challenge for " + identifier);
    // A challenge the CA already works on (an order resumed after a restart) is not answered twice.
    if (challenge->status == "pending") {
      if (auto responded = s_.session.respond(challenge->url); !responded)
        return std::unexpected(OrderFailure{responded.error()});
    }
    for (int poll = 0; poll < kMaxPolls; ++poll) {
      std::optional<std::chrono::seconds> retryAfter;
      auto now = s_.session.authorization(url, &retryAfter);
      if (!now) return std::unexpected(OrderFailure{now.error()});
      if (now->status == "valid") {
        s_.log("acme: " + identifier + " is validated");
        return {};
      }
      if (now->status != "pending") {
        std::string why = now->status.substr(0, 40);
        // The challenge's own error says more than the bare status, which stays as the reason when
        // the CA gives none.
        for (const Challenge& c : now->challenges)
          if (c.type == s_.challengeType && c.error) why = describe(*c.error);
        return std::unexpected(
            failure("the " + s_.challengeType + " challenge for " + identifier + " failed: " + why, true));
      }
      if (!waitToPoll(retryAfter, poll)) break;
    }
    // Reached by a stop, by the deadline or after kMaxPolls polls. No flag is set, as the
    // challenge itself hasn't failed.
    return std::unexpected(
        failure(s_.stop.stopped() ? "stopping" : "the authorization for " + identifier + " took too long"));
  }

  // Polls while the order's status is one of `waiting`.
  std::expected<void, OrderFailure> pollOrder(std::initializer_list<std::string_view> waiting) {
    // Fetches before it waits, so an order that has already moved on costs one call and no sleep.
    for (int poll = 0; poll < kMaxPolls; ++poll) {
      std::optional<std::chrono::seconds> retryAfter;
      auto now = s_.session.order(url_, &retryAfter);
      if (!now) return std::unexpected(OrderFailure{now.error()});
      order_ = std::move(*now);
      if (std::find(waiting.begin(), waiting.end(), order_.status) == waiting.end()) return {};
      if (!waitToPoll(retryAfter, poll)) break;
    }
    return std::unexpected(failure(s_.stop.stopped() ? "stopping" : "the order " + url_ + " took too long"));
  }

  std::expected<void, OrderFailure> finalize() {
    // download() asks for the key again and compares it with the certificate, so orderKey must
    // give the same key throughout an order, also after a restart.
    auto key = s_.orderKey();
    if (!key) return std::unexpected(failure("no key for the certificate: " + key.error()));
    auto csr = makeCsr(*key, s_.domains);
    if (!csr) return std::unexpected(failure("no signing request: " + csr.error()));
    auto finalized = s_.session.finalize(order_.finalize, *csr);
    if (!finalized) return std::unexpected(OrderFailure{finalized.error()});
    // The answer may be "processing" or already "valid"; run() handles both.
    order_ = std::move(*finalized);
    s_.log("acme: finalized the order " + url_);
    return {};
  }

  OrderFailure orderFailed() const {
    OrderFailure out = failure("the order " + url_ + " is " + order_.status.substr(0, 40));
    // An order in this state won't become valid by resuming it, unlike one that took too long, so
    // its URL is to be dropped.
    out.forgetOrder = true;
    if (order_.error) {
      out.error.message += ": " + describe(*order_.error);
      out.error.problem = order_.error;
    }
    return out;
  }

  std::expected<IssuedCertificate, OrderFailure> download() {
    auto chain = s_.session.chain(order_.certificate);
    if (!chain) return std::unexpected(OrderFailure{chain.error()});
    auto info = readChain(*chain);
    if (!info) return std::unexpected(failure("the CA's certificate chain can't be read: " + info.error()));
    auto key = s_.orderKey();
    if (!key) return std::unexpected(failure("no key for the certificate: " + key.error()));
    if (!keyMatches(*chain, *key)) {
      OrderFailure mismatch = failure("the CA's certificate is not for the order's key");
      // Resuming would fetch the same certificate for the same wrong key, so the next attempt has
      // to order anew.
      mismatch.forgetOrder = true;
      return std::unexpected(mismatch);
    }
    return IssuedCertificate{std::move(*chain), key->pem()};
  }

  // Held by reference: the caller's steps must outlive the run.
  OrderSteps& s_;
  Clock::time_point deadline_;
  std::string url_;
  Order order_;
};

}  // namespace

std::expected<IssuedCertificate, OrderFailure> runOrder(OrderSteps& steps, const std::string& resumeUrl) {
  return Runner(steps).run(resumeUrl);
}

}  // namespace acme
