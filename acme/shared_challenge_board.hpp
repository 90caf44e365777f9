#pragma once
// The challenge board of instances that share a Redis: what this instance publishes is kept here and also
// written to the store (one hash of answers with a time to live, and a version key that changes with each
// write), and a thread of its own copies the answers other instances published into this process, so that
// whichever instance the CA reaches answers. The listeners only ever read this process's copies: they
// never wait for the store. Everything read from the store is checked as a local answer is, and bounded in
// number.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "acme/challenge_board.hpp"
#include "acme/local_challenge_board.hpp"
#include "acme/shared_store.hpp"
#include "acme/stop_signal.hpp"

namespace acme {

// How often the mirror looks at the version key: one GET of a key that is missing while no order runs.
inline constexpr std::chrono::milliseconds kMirrorInterval{250};
// How long a publish waits after writing, so that every instance's mirror has copied the answer before the
// CA is told to look (the CA may look at once): a few of the mirror's rounds.
inline constexpr std::chrono::milliseconds kPublishSettle{1000};
// The answers' time to live in the store: an order gives up after ten minutes, so an answer its holder
// could not withdraw (it died) goes away soon after.
inline constexpr std::chrono::milliseconds kSharedAnswerTimeToLive{15 * 60'000};

struct MirrorTiming {
  std::chrono::milliseconds interval = kMirrorInterval;
  std::chrono::milliseconds settle = kPublishSettle;
};

class SharedChallengeBoard final : public ChallengeBoard {
 public:
  // Starts the mirror's thread.
  explicit SharedChallengeBoard(std::shared_ptr<SharedStore> store, MirrorTiming timing = {});
  // Ends the mirror's thread.
  ~SharedChallengeBoard() override;
  SharedChallengeBoard(const SharedChallengeBoard&) = delete;
  SharedChallengeBoard& operator=(const SharedChallengeBoard&) = delete;

  // Published here as on a local board (a malformed answer is refused and logged there), then written to
  // the store, and the call waits the settle time; a store that can't be reached leaves the answer here
  // alone. Called on the manager's thread.
  void publishHttp(const std::string& token, const std::string& keyAuthorization) override;
  void withdrawHttp(const std::string& token) override;
  // This instance's answer, else the one copied from the store. Never waits for the store.
  std::optional<std::string> httpAnswer(std::string_view token) const override;

  void publishTlsAlpn(const std::string& domain, const std::string& keyAuthorization) override;
  void withdrawTlsAlpn(const std::string& domain) override;
  std::optional<std::string> tlsAlpnAnswer(std::string_view domain) const override;

  // The answers copied from the store now, of both kinds. Thread-safe.
  std::size_t mirrored() const;
  // Copies the store's answers now, as the mirror's thread does each round (for the tests). Thread-safe.
  void mirrorNow();

 private:
  void share(const std::string& field, const std::string& keyAuthorization);
  void unshare(const std::string& field);
  void mirror();

  const std::shared_ptr<SharedStore> store_;
  const MirrorTiming timing_;
  const std::string answersKey_;
  const std::string versionKey_;
  LocalChallengeBoard own_;
  mutable std::mutex mirrorMutex_;
  std::shared_ptr<const LocalChallengeBoard> copied_;  // by mirrorMutex_; replaced whole at each change
  std::mutex roundMutex_;                              // one round of copying at a time
  std::string seenVersion_;                            // by roundMutex_
  std::string refusedLogged_;  // by roundMutex_: the version whose refusals were logged
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace acme
