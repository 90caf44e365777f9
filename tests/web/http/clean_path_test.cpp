/*
 * Runs two tables of request paths through the path cleaner and compares exact strings. The first
 * table pairs a path with the way its dots may be spelled: asWritten takes only literal dots,
 * unescaped also reads %2e in either case as a dot. The second checks the quick test for paths
 * that need no cleaning, and ties it back to the cleaner so the two can't drift apart.
 */
#include "web/http/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CleanCase {
  std::string path;
  web::DotSegments dots;
  std::string cleaned;
};

// Climbing above the root stops there: "/../../../etc/passwd" gives "/etc/passwd". A trailing
// slash survives cleaning, but a final ".." leaves none, so "/a/b/.." gives "/a" while "/a/b/../"
// gives "/a/".
TEST(CleanPath, ResolvesDotSegmentsAndDoubledSlashes) {
  using enum web::DotSegments;
  const std::vector<CleanCase> cases = {
      {"/", asWritten, "/"},
      {"/a/b", asWritten, "/a/b"},
      {"/a/b/", asWritten, "/a/b/"},
      {"//a///b//", asWritten, "/a/b/"},
      {"/a/./b/../c", asWritten, "/a/c"},
      {"/a/b/..", asWritten, "/a"},
      {"/a/b/../", asWritten, "/a/"},
      {"/.", asWritten, "/"},
      {"/..", asWritten, "/"},
      {"/../../../etc/passwd", asWritten, "/etc/passwd"},
      {"/a/...", asWritten, "/a/..."},
      {"/a/..b/.c", asWritten, "/a/..b/.c"},
      {"/a\\..\\b", asWritten, "/a\\..\\b"},
      // A decoded path's "%2e" is a name of its own; a path as sent spells a dot with it.
      {"/a/%2e%2e/b", asWritten, "/a/%2e%2e/b"},
      {"/a/%2e%2E/b", unescaped, "/b"},
      {"/a/.%2e/b", unescaped, "/b"},
      {"/a/%2e/b", unescaped, "/a/b"},
      {"/a/%2e%2e%2e/b", unescaped, "/a/%2e%2e%2e/b"},
      {"/a/%2F/b", unescaped, "/a/%2F/b"},
      {"/a/%zz/..", unescaped, "/a"},
      {"/a/%2/b", unescaped, "/a/%2/b"},
      {std::string("/a/\0/..", 7), asWritten, "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::cleanPath(c.path, c.dots), c.cleaned) << c.path;
}

TEST(CleanPath, PlainCleanPathsAreTheirOwnCleanedForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},       {"/a", true},  {"/a/b/", true}, {"/a/.b", true},  {"/...", true},
      {"/a//b", false},  {"//", false}, {"/.", false},   {"/a/..", false}, {"/a/./b", false},
      {"/a%20b", false}, {"", false},   {"a/b", false},
  };
  for (const auto& [path, plain] : cases) {
    EXPECT_EQ(web::isPlainCleanPath(path), plain) << path;
    // A plain path must come back unchanged even under unescaped, the reading that finds more dot
    // segments.
    if (plain) {
      EXPECT_EQ(web::cleanPath(path, web::DotSegments::unescaped), path) << path;
    }
  }
}

}  // namespace
