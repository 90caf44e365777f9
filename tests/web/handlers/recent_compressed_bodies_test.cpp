/*
 * Checks a small store of compressed forms looked up by the uncompressed body. A form is kept
 * under its body, and a find gives back a shared pointer to it, or null when there is none. The
 * constructor's first number bounds how many bodies are held and the second how long a body may
 * be. A find counts as a use, so it affects which body is given up next.
 */
#include "web/handlers/recent_compressed_bodies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::shared_ptr<const std::string> form(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(RecentCompressedBodies, FindsOnlyTheWholeSameBody) {
  web::RecentCompressedBodies recent(4, 100);
  EXPECT_EQ(recent.find("page one"), nullptr);
  recent.keep("page one", form("gz one"));
  ASSERT_NE(recent.find("page one"), nullptr);
  EXPECT_EQ(*recent.find("page one"), "gz one");
  EXPECT_EQ(recent.find("page two"), nullptr);   // same length, other bytes
  EXPECT_EQ(recent.find("page on"), nullptr);    // a prefix
  EXPECT_EQ(recent.find("page one!"), nullptr);  // longer
  EXPECT_EQ(recent.find(""), nullptr);
}

TEST(RecentCompressedBodies, GivesUpTheOneUsedLongestAgo) {
  web::RecentCompressedBodies recent(2, 100);
  recent.keep("a", form("A"));
  recent.keep("b", form("B"));
  ASSERT_NE(recent.find("a"), nullptr);  // now b is the one used longest ago
  recent.keep("c", form("C"));
  EXPECT_EQ(recent.find("b"), nullptr);
  ASSERT_NE(recent.find("a"), nullptr);
  ASSERT_NE(recent.find("c"), nullptr);
  EXPECT_EQ(*recent.find("c"), "C");
}

TEST(RecentCompressedBodies, KeepsNoBodyOverItsBoundNorAMissingForm) {
  web::RecentCompressedBodies recent(4, 8);
  // The bound of 8 is inclusive: a body of 9 bytes is passed over, one of 8 is kept.
  recent.keep(std::string(9, 'x'), form("X"));
  EXPECT_EQ(recent.find(std::string(9, 'x')), nullptr);
  recent.keep(std::string(8, 'x'), form("X"));
  EXPECT_NE(recent.find(std::string(8, 'x')), nullptr);
  recent.keep("y", nullptr);
  EXPECT_EQ(recent.find("y"), nullptr);
}

TEST(RecentCompressedBodies, AFormFoundOutlivesItsPlace) {
  web::RecentCompressedBodies recent(1, 100);
  recent.keep("a", form("A"));
  // The found pointer shares ownership, so the form lives on after b takes the only place.
  auto found = recent.find("a");
  recent.keep("b", form("B"));
  EXPECT_EQ(recent.find("a"), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "A");
}

}  // namespace
