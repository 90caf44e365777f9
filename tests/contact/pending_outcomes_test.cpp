// The outcomes waiting for the shared store: one per client, a success not undone by a later release while
// its cooldown runs, and a hard size.

#include "contact/pending_outcomes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace contact {
namespace {

using namespace std::chrono_literals;
using Kind = PendingOutcomes::Kind;

// Feeds outcomes with hand-picked times into the queue and reads back what it kept. Each outcome
// goes in through add, which settles it against the one already waiting for the same key, and
// comes out through takeOldest until that returns nothing. Times are plain offsets from this fixed
// start, so no test waits or depends on the real clock.
const std::chrono::steady_clock::time_point kStart{};

TEST(PendingOutcomes, OneOutcomePerClientAndTheSuccessStands) {
  struct Step {
    Kind kind;
    std::chrono::seconds at;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Kind kept;
    std::chrono::seconds keptAt;
  };
  // Order of arrival doesn't decide alone: a success at 20s outlives one at 10s added after it. A
  // release 10 seconds after a success is dropped, but one 390 seconds after it replaces it, as
  // the five minutes are over.
  const std::vector<Case> cases = {
      {"a release after a success", {{Kind::Success, 10s}, {Kind::Release, 20s}}, Kind::Success, 10s},
      {"a success after a release", {{Kind::Release, 10s}, {Kind::Success, 20s}}, Kind::Success, 20s},
      {"two successes", {{Kind::Success, 10s}, {Kind::Success, 20s}}, Kind::Success, 20s},
      {"an older success put back", {{Kind::Success, 20s}, {Kind::Success, 10s}}, Kind::Success, 20s},
      {"a release after the cooldown ran out",
       {{Kind::Success, 10s}, {Kind::Release, 400s}},
       Kind::Release,
       400s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingOutcomes pending;
    for (const Step& step : c.steps) EXPECT_TRUE(pending.add({"192.0.2.7", step.kind, kStart + step.at}));
    ASSERT_EQ(pending.size(), 1u);
    auto kept = pending.takeOldest();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->key, "192.0.2.7");
    EXPECT_EQ(kept->kind, c.kept);
    EXPECT_EQ(kept->at, kStart + c.keptAt);
    EXPECT_TRUE(pending.empty());
    EXPECT_FALSE(pending.takeOldest());
  }
}

TEST(PendingOutcomes, BeyondItsSizeTheOldestGoes) {
  PendingOutcomes pending(3);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(pending.add({std::string("k").append(std::to_string(i)), Kind::Success, kStart}));
  EXPECT_TRUE(pending.add({"k0", Kind::Success, kStart + 1s}));  // now the newest
  // False says that another outcome was pushed out, not that k3 was refused: k1 had become the
  // oldest once k0 was added again.
  EXPECT_FALSE(pending.add({"k3", Kind::Release, kStart + 2s}));
  EXPECT_EQ(pending.size(), 3u);
  std::vector<std::string> order;
  while (auto next = pending.takeOldest()) order.push_back(next->key);
  EXPECT_EQ(order, (std::vector<std::string>{"k2", "k0", "k3"}));
}

}  // namespace
}  // namespace contact
