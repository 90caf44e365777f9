#include "acme/ca_http.hpp"

#include <optional>
#include <utility>

#include "acme/limits.hpp"
#include "net/http_url.hpp"

namespace acme {
namespace {

// Past the client's own time limit, the wait for its answer: the client always answers, this is only a guard.
constexpr std::chrono::seconds kAnswerGrace = 5s;
// One call at a time goes out, so the client's queue never holds more than this.
constexpr net::ClientLimits kLimits{
    .maxTransfers = 4, .maxWaiting = 16, .startWait = std::chrono::seconds(10)};

}  // namespace

CaHttp::CaHttp(CaHttpOptions options, std::shared_ptr<StopSignal> stop)
    : options_(std::move(options)), stop_(std::move(stop)), client_(kLimits, options_.curlLibrary) {}

std::expected<net::HttpAnswer, std::string> CaHttp::call(net::Method method, const std::string& url,
                                                         std::string body, std::vector<std::string> headers,
                                                         std::size_t maxBody) {
  if (stop_->stopped()) return std::unexpected("stopping");
  net::RequestOptions options;
  options.method = method;
  options.headers = std::move(headers);
  options.headers.push_back("User-Agent: tarnwickholt-acme/1");
  if (auto parsed = net::parseHttpUrl(url)) options.proxy = net::proxyFor(*parsed, options_.proxies);
  options.timeout = kRequestTimeout;
  options.connectTimeout = kConnectTimeout;
  options.maxBody = maxBody;
  options.caRootsFile = options_.caRootsFile;

  // The slot outlives this call when a stop ends the wait first: the client still answers into it.
  auto slot = std::make_shared<std::optional<net::AnswerResult>>();
  std::shared_ptr<StopSignal> stop = stop_;
  client_.request(url, std::move(body), std::move(options), [slot, stop](net::AnswerResult result) {
    std::lock_guard lock(stop->mutex());
    *slot = std::move(result);
    stop->changed().notify_all();
  });
  std::unique_lock lock(stop_->mutex());
  bool answered = stop_->changed().wait_for(lock, kRequestTimeout + kAnswerGrace,
                                            [&] { return slot->has_value() || stop_->stoppedLocked(); });
  if (!slot->has_value()) return std::unexpected(answered ? "stopping" : "no answer in time");
  net::AnswerResult result = std::move(**slot);
  if (!result) return std::unexpected(result.error().message);
  return std::move(*result);
}

void CaHttp::cutOff() { client_.cutOffAt(std::chrono::steady_clock::now(), "stopping"); }

}  // namespace acme
