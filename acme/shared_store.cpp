/*
 * Sends the commands of all callers over one connection, which is opened when a command first
 * needs it. A failed connect or exchange drops the connection and sets the time of the next try;
 * the first reply after that ends the away state. One mutex is held for the whole exchange, so
 * reachable() also waits while a command runs.
 */
#include "acme/shared_store.hpp"

#include <utility>

#include "base/logger.hpp"

namespace acme {

SharedStore::SharedStore(net::RedisUrl url, const std::string& domain, SharedStoreOptions options)
    : url_(std::move(url)), prefix_("tarnwickholt:acme:" + domain + ":"), options_(std::move(options)) {}

bool SharedStore::reachable() const {
  std::lock_guard lock(mutex_);
  return !away_;
}

std::expected<net::RedisReply, std::string> SharedStore::command(
    std::initializer_list<std::string_view> arguments) {
  std::lock_guard lock(mutex_);
  // Expects mutex_ to be held. The connection goes too, since a reply arriving after a timeout
  // could otherwise be read as the answer to the next command.
  auto failed = [&](const std::string& why) -> std::unexpected<std::string> {
    connection_.reset();
    nextTry_ = std::chrono::steady_clock::now() + options_.retryInterval;
    if (!away_) {
      away_ = true;
      base::log(base::LogLevel::Warn, "acme: the shared store " + url_.masked() + " can't be used (" + why +
                                          "); until it answers, this instance orders nothing and serves "
                                          "only its own answers and certificate");
    }
    return std::unexpected(why);
  };
  if (!connection_) {
    // With the default interval of 1000 ms, calls in the second after a failure end here without a
    // connect and without a log line.
    if (std::chrono::steady_clock::now() < nextTry_) return std::unexpected("the shared store is away");
    auto opened = net::RedisConnection::open(
        url_,
        net::RedisConnectOptions{options_.connectTimeout, options_.commandTimeout, options_.extraCaFile});
    if (!opened) return failed(opened.error().message);
    connection_ = std::move(*opened);
  }
  auto reply = connection_->command(arguments);
  if (!reply) return failed(reply.error());
  if (away_) {
    away_ = false;
    base::log("acme: the shared store " + url_.masked() + " answers again");
  }
  // An error reply came over a working connection, so the connection stays open and no retry wait
  // begins.
  if (reply->type == net::RedisReply::Type::Error) return std::unexpected(reply->text);
  return reply;
}

}  // namespace acme
