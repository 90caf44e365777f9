#pragma once
// The plain port as the CA's HTTP-01 validation sees it, for the tests: a small HTTP server on a loopback
// port of its own that answers /.well-known/acme-challenge/<token> from a board, one request per connection.

#include <atomic>
#include <cstdint>
#include <thread>

#include "acme/challenge_board.hpp"

namespace acmetest {

class Http01Responder {
 public:
  // `wrong`: every token is answered with a key authorization that isn't the one published.
  explicit Http01Responder(const acme::ChallengeBoard& board, bool wrong = false);
  ~Http01Responder();
  Http01Responder(const Http01Responder&) = delete;
  Http01Responder& operator=(const Http01Responder&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests answered with a published key authorization.
  int answered() const { return answered_.load(); }

 private:
  void serve();
  void answer(int connection);

  const acme::ChallengeBoard& board_;
  const bool wrong_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace acmetest
