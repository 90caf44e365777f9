// The challenge board shared through a real redis-server: an answer one instance publishes is answered by
// another from its own copy, withdrawn everywhere, kept where it was published while the store is away,
// and whatever the store holds that a local board would refuse is never served.

#include "acme/shared_challenge_board.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shared_redis.hpp"
#include "support/log_capture.hpp"

namespace acme {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisProcess;

constexpr MirrorTiming kQuick{.interval = 50ms, .settle = 200ms};
const std::string kAnswers = "tarnwickholt:acme:shop.example:answers";
const std::string kVersion = "tarnwickholt:acme:shop.example:answers-version";
const std::string kToken = "TOKEN_abc-123";
const std::string kKeyAuthorization = kToken + ".thumbprint_0123456789";

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds most = 10s) {
  auto until = std::chrono::steady_clock::now() + most;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return done();
}

class SharedChallengeBoardTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RedisProcess::installed())
      GTEST_SKIP() << RedisProcess::binary() << " is not installed (scripts/install-deps.sh test)";
    ASSERT_TRUE(redis_.start());
    holder_ = std::make_unique<SharedChallengeBoard>(acmetest::sharedStoreOn(redis_), kQuick);
    other_ = std::make_unique<SharedChallengeBoard>(acmetest::sharedStoreOn(redis_), kQuick);
  }

  testsupport::LogCapture log_;
  RedisProcess redis_;
  std::unique_ptr<SharedChallengeBoard> holder_;
  std::unique_ptr<SharedChallengeBoard> other_;
};

TEST_F(SharedChallengeBoardTest, AnAnswerPublishedOnOneInstanceIsAnsweredByAnotherUntilItIsWithdrawn) {
  holder_->publishHttp(kToken, kKeyAuthorization);
  holder_->publishTlsAlpn("WWW.Shop.Example", kKeyAuthorization);
  // The publish returns once the mirrors had their time (a busy machine may need longer).
  EXPECT_TRUE(eventually([&] { return other_->mirrored() == 2; }));
  EXPECT_EQ(other_->httpAnswer(kToken), kKeyAuthorization);
  EXPECT_EQ(other_->tlsAlpnAnswer("www.shop.example"), kKeyAuthorization);
  EXPECT_NE(redis_.ask("PTTL " + kAnswers), "-1");  // a holder that dies leaves nothing for long

  holder_->withdrawHttp(kToken);
  holder_->withdrawTlsAlpn("www.shop.example");
  // Gone at once where it was withdrawn (its own mirror's copy too), and soon everywhere else.
  EXPECT_FALSE(holder_->httpAnswer(kToken));
  EXPECT_FALSE(holder_->tlsAlpnAnswer("www.shop.example"));
  EXPECT_TRUE(eventually([&] { return other_->mirrored() == 0; }));
  EXPECT_FALSE(other_->httpAnswer(kToken));
  // With no answer left, the mirrors look at a key that isn't there.
  EXPECT_EQ(redis_.ask("EXISTS " + kVersion), "0");
  EXPECT_EQ(redis_.ask("EXISTS " + kAnswers), "0");
}

TEST_F(SharedChallengeBoardTest, WhileTheStoreIsAwayThePublisherStillAnswersItself) {
  redis_.stop();
  holder_->publishHttp(kToken, kKeyAuthorization);
  EXPECT_EQ(holder_->httpAnswer(kToken), kKeyAuthorization);
  EXPECT_FALSE(other_->httpAnswer(kToken));
  EXPECT_GE(log_.count("is not shared"), 1);
  holder_->withdrawHttp(kToken);
  EXPECT_FALSE(holder_->httpAnswer(kToken));
}

TEST_F(SharedChallengeBoardTest, WhatTheStoreHoldsIsCheckedAsALocalBoardChecksItsAnswers) {
  struct Entry {
    std::string field;
    std::string value;
    bool served;
  };
  const std::string longToken(200, 'a');
  const std::vector<Entry> entries = {
      {"http-01:" + kToken, kKeyAuthorization, true},
      {"tls-alpn-01:Shop.Example", kKeyAuthorization, true},
      {"http-01:../../etc/passwd", "x.y", false},                          // not a token
      {"http-01:other", kKeyAuthorization, false},                         // not this token's authorization
      {"http-01:" + longToken, longToken + ".thumbprint", false},          // longer than any token
      {"http-01:evil", "evil.<script>", false},                            // not base64url
      {"tls-alpn-01:bad_name.example", kKeyAuthorization, false},          // not a host name
      {"tls-alpn-01:" + std::string(300, 'a'), kKeyAuthorization, false},  // longer than a name
      {"dns-01:shop.example", kKeyAuthorization, false},                   // not a kind served here
  };
  holder_.reset();  // one mirror alone, so that its one line is counted
  for (const Entry& entry : entries)
    ASSERT_EQ(redis_.ask("HSET " + kAnswers + " " + entry.field + " " + entry.value), "1") << entry.field;
  ASSERT_EQ(redis_.ask("SET " + kVersion + " planted"), "OK");
  other_->mirrorNow();
  EXPECT_EQ(other_->mirrored(), 2u);
  EXPECT_EQ(other_->httpAnswer(kToken), kKeyAuthorization);
  EXPECT_EQ(other_->tlsAlpnAnswer("shop.example"), kKeyAuthorization);
  EXPECT_FALSE(other_->httpAnswer("other"));
  EXPECT_FALSE(other_->httpAnswer("evil"));
  EXPECT_FALSE(other_->httpAnswer(longToken));
  // Refusals are logged once for a version, not at each of the mirror's rounds.
  other_->mirrorNow();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_.count("answers that are not well-formed"), 1);
}

TEST_F(SharedChallengeBoardTest, AFloodOfAnswersInTheStoreIsBoundedInNumber) {
  std::string command = "HSET " + kAnswers;
  for (std::size_t i = 0; i < 3 * kMaxBoardEntries; ++i) {
    std::string token = std::to_string(i);
    command.append(" http-01:").append(token).append(" ").append(token).append(".thumbprint");
  }
  ASSERT_EQ(redis_.ask(command), std::to_string(3 * kMaxBoardEntries));
  ASSERT_EQ(redis_.ask("SET " + kVersion + " planted"), "OK");
  other_->mirrorNow();
  EXPECT_EQ(other_->mirrored(), kMaxBoardEntries);
  // The publisher's own script refuses to fill the store past its bound as well.
  holder_->publishHttp(kToken, kKeyAuthorization);
  EXPECT_EQ(log_.count("is not shared: the store holds"), 1);
  EXPECT_EQ(holder_->httpAnswer(kToken), kKeyAuthorization);  // still answered where it was published
}

}  // namespace
}  // namespace acme
