// What a second try of a partly sent message is told about the first.

#include "contact/partial_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace contact {
namespace {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

const PartialMessages::Clock::time_point kStart = PartialMessages::Clock::time_point() + 1000h;

TEST(PartialMessages, RemembersWhatArrivedOfTheSamePartsForItsLifetime) {
  PartialMessages partial(10, 1h);
  const Parts message = {"kop en begin", "midden", "einde"};
  EXPECT_EQ(partial.arrived(message, kStart), 0u);
  partial.note(message, 1, kStart);
  EXPECT_EQ(partial.arrived(message, kStart + 59min), 1u);
  EXPECT_EQ(partial.arrived(message, kStart + 1h), 0u) << "forgotten after its lifetime";
  // Another message, even one that shares a part or is cut elsewhere, is another message.
  EXPECT_EQ(partial.arrived({"kop en begin", "midden", "ander einde"}, kStart), 0u);
  EXPECT_EQ(partial.arrived({"kop en", "begin", "midden", "einde"}, kStart), 0u);
  EXPECT_EQ(partial.arrived({"kop en begin", "middeneinde"}, kStart), 0u);

  partial.note(message, 2, kStart + 1min);  // a second try that got one part further
  EXPECT_EQ(partial.arrived(message, kStart + 1min), 2u);
  EXPECT_EQ(partial.size(), 1u);
  partial.note(message, 3, kStart + 2min);  // the third try brought the rest: nothing left to remember
  EXPECT_EQ(partial.arrived(message, kStart + 2min), 0u);
  EXPECT_EQ(partial.size(), 0u);
}

TEST(PartialMessages, KeepsAtMostItsCapacityForgettingTheOldest) {
  PartialMessages partial(2, 1h);
  for (int i = 0; i < 3; ++i) partial.note({"deel " + std::to_string(i), "rest"}, 1, kStart + i * 1s);
  EXPECT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial.arrived({"deel 0", "rest"}, kStart + 3s), 0u);
  EXPECT_EQ(partial.arrived({"deel 1", "rest"}, kStart + 3s), 1u);
  EXPECT_EQ(partial.arrived({"deel 2", "rest"}, kStart + 3s), 1u);
}

}  // namespace
}  // namespace contact
