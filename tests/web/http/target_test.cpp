/*
 * Covers splitting a request target into raw path, raw query and decoded path, and the
 * percent-decoding beneath it. Both are driven by tables, and both are also run over storage that
 * already holds older text, since results are written into objects that may be reused.
 */
#include "web/http/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/http/url_escape.hpp"

namespace {

struct SplitCase {
  std::string target;
  bool ok;
  std::string rawPath;
  std::string rawQuery;
  std::string path;
};

TEST(SplitTarget, SplitsPathAndQuery) {
  // The first question mark splits, so /a?b?c has the query b?c. A full URL loses its scheme and
  // host, and an empty path becomes /. Only the path is decoded: %zz is refused there but passes
  // in a query.
  const std::vector<SplitCase> cases = {
      {"/", true, "/", "", "/"},
      {"/contact", true, "/contact", "", "/contact"},
      {"/contact?q=1&b=2", true, "/contact", "q=1&b=2", "/contact"},
      {"/a?b?c", true, "/a", "b?c", "/a"},
      {"/a?", true, "/a", "", "/a"},
      {"/a%20b/%63?x=%20", true, "/a%20b/%63", "x=%20", "/a b/c"},
      {"/a+b", true, "/a+b", "", "/a+b"},
      {"/a%2Fb", true, "/a%2Fb", "", "/a/b"},
      {"//x", true, "//x", "", "//x"},
      {"*", true, "*", "", "*"},
      {"http://example.com/static/x?v=2", true, "/static/x", "v=2", "/static/x"},
      {"HTTP://example.com:8080/a%41", true, "/a%41", "", "/aA"},
      {"http://example.com", true, "/", "", "/"},
      {"http://example.com?q", true, "/", "q", "/"},
      {"", false, "", "", ""},
      {"example.com:443", false, "", "", ""},
      {"contact", false, "", "", ""},
      {"/a%zz", false, "", "", ""},
      {"/a%4", false, "", "", ""},
      {"/a%", false, "", "", ""},
      {"/a?q=%zz", true, "/a", "q=%zz", "/a"},
  };
  for (const auto& c : cases) {
    web::Request request;
    request.target = c.target;
    ASSERT_EQ(web::splitTarget(request), c.ok) << c.target;
    // After a refusal the other fields are not checked, so nothing is promised about them.
    if (!c.ok) continue;
    EXPECT_EQ(request.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(request.rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(request.path, c.path) << c.target;
  }
}

TEST(SplitTarget, ReplacesTheFieldsOfAnEarlierSplit) {
  web::Request request;
  request.target = "/a?q";
  ASSERT_TRUE(web::splitTarget(request));
  // The second target has no query, so the q of the first must be cleared or it would pass to /b.
  request.target = "/b";
  ASSERT_TRUE(web::splitTarget(request));
  EXPECT_EQ(request.rawQuery, "");
  EXPECT_EQ(request.path, "/b");
}

struct DecodeCase {
  std::string text;
  web::PlusSign plus;
  std::string decoded;  // or the error text
  bool ok;
};

TEST(PercentDecode, UndoesEscapes) {
  using enum web::PlusSign;
  // The mode changes only a literal +; %2B gives a plus in both. The error quotes just the bad
  // escape, at most three characters, so %4g1 reports %4g.
  const std::vector<DecodeCase> cases = {
      {"", plus, "", true},
      {"abc", plus, "abc", true},
      {"%41%62%7e%7E", plus, "Ab~~", true},
      {"%00", plus, std::string(1, '\0'), true},
      {"%e2%82%ac", plus, "\xE2\x82\xAC", true},
      {"a+b", plus, "a+b", true},
      {"a+b%2B", space, "a b+", true},
      {"%zz", plus, "invalid URL escape \"%zz\"", false},
      {"ab%4", plus, "invalid URL escape \"%4\"", false},
      {"ab%", space, "invalid URL escape \"%\"", false},
      {"%4g1", plus, "invalid URL escape \"%4g\"", false},
      {"/static/a%20b/c+d%2Fe", space, "/static/a b/c d/e", true},
      {"++%2b+", space, "  + ", true},
      {"/long/path/before/the/bad/escape%2", plus, "invalid URL escape \"%2\"", false},
  };
  for (const auto& c : cases) {
    auto result = web::percentDecode(c.text, c.plus);
    // This has to stop the test, because reading the value of a failed result is undefined.
    ASSERT_EQ(result.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *result : result.error(), c.decoded) << c.text;
    // Decoding over a string that held other text gives the same.
    std::string reused = "text from an earlier request, longer than this one";
    auto into = web::percentDecodeInto(c.text, reused, c.plus);
    ASSERT_EQ(into.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? reused : into.error(), c.decoded) << c.text;
  }
}

}  // namespace
