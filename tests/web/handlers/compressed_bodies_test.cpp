/*
 * Checks a store of compressed bodies that is bounded in bytes, finds entries by key and may be
 * used by several threads. Inserts fill it to its bound and lookups then show which entries
 * remain, since a lookup also counts as a use. A body is handed out as a pointer that stays valid
 * after the store has dropped the entry.
 */
#include "web/handlers/compressed_bodies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CompressedBodies, FindsWhatWasKeptByItsWholeKey) {
  web::CompressedBodies kept(1000);
  EXPECT_EQ(kept.find("a"), nullptr);
  kept.insert("a", "body of a");
  kept.insert("b", "body of b");
  ASSERT_NE(kept.find("a"), nullptr);
  EXPECT_EQ(*kept.find("a"), "body of a");
  EXPECT_EQ(*kept.find("b"), "body of b");
  EXPECT_EQ(kept.find("ab"), nullptr);
  kept.insert("a", "new body");
  EXPECT_EQ(*kept.find("a"), "new body");
  // Keys count as well as bodies: "a" with "new body" is 1 + 8 and "b" with its body 1 + 9, so 19.
  // The replaced body no longer counts.
  EXPECT_EQ(kept.bytes(), 1 + 8 + 1 + 9u);
}

TEST(CompressedBodies, GivesUpTheLeastRecentlyUsedToStayInItsBound) {
  // Each entry takes 2 bytes of key and 8 of body, so three fill the 30 exactly and the fourth
  // pushes one out.
  web::CompressedBodies kept(30);
  kept.insert("k1", std::string(8, '1'));
  kept.insert("k2", std::string(8, '2'));
  kept.insert("k3", std::string(8, '3'));
  ASSERT_NE(kept.find("k1"), nullptr);  // now k2 is the least recently used
  kept.insert("k4", std::string(8, '4'));
  EXPECT_EQ(kept.find("k2"), nullptr);
  EXPECT_NE(kept.find("k1"), nullptr);
  EXPECT_NE(kept.find("k3"), nullptr);
  EXPECT_NE(kept.find("k4"), nullptr);
  EXPECT_LE(kept.bytes(), 30u);
  kept.insert("huge", std::string(40, 'x'));  // more than the whole bound: not kept, nothing given up
  EXPECT_EQ(kept.find("huge"), nullptr);
  EXPECT_NE(kept.find("k4"), nullptr);
}

TEST(CompressedBodies, BodyFoundStaysValidAfterItIsGivenUp) {
  web::CompressedBodies kept(20);
  kept.insert("a", std::string(10, 'a'));
  auto body = kept.find("a");
  // 11 bytes are held and 16 come in, over the bound of 20, so "a" has to go.
  kept.insert("b", std::string(15, 'b'));
  EXPECT_EQ(kept.find("a"), nullptr);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, std::string(10, 'a'));
}

TEST(CompressedBodies, ManyThreadsAtOnce) {
  web::CompressedBodies kept(4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 50 share no factor, so each thread walks all 50 keys, shifted by t, and the
        // threads meet on the same keys.
        const std::string key = "key" + std::to_string((i * 7 + t) % 50);
        if (auto body = kept.find(key)) {
          EXPECT_EQ(*body, "body of " + key);
        } else {
          kept.insert(key, "body of " + key);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(kept.bytes(), 4096u);
}

}  // namespace
