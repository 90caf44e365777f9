/*
 * Checks the answer built from a location and a request's query: which bytes are escaped, when a
 * prefix is put in front, and how the query is joined on. One loop runs a table of cases and
 * compares status, Location and the empty body.
 */
#include "web/http/redirect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LocationCase {
  std::string location;
  std::string query;
  std::string sent;
};

// Every location a browser could read as another host, a scheme, or a shorter address, and the safe ones
// that must come through unchanged.
TEST(Redirect, NoLocationLeavesTheSite) {
  // A backslash, space, control or non-ASCII byte is percent-encoded. A leading // gets /. in
  // front, so it stays a path. A colon before any slash gets ./ in front, or it would end a
  // scheme; a/b:c has its slash first and passes unchanged.
  const std::vector<LocationCase> cases = {
      {"/static/", "", "/static/"},
      {"/static/", "v=2", "/static/?v=2"},
      {"/a%20b/", "x=1&y", "/a%20b/?x=1&y"},
      {"./", "", "./"},
      {"../app.css", "a=b", "../app.css?a=b"},
      {"css/", "", "css/"},
      {"/\\evil.example", "", "/%5Cevil.example"},
      {"\\\\evil.example", "", "%5C%5Cevil.example"},
      {"/\\/evil.example", "", "/%5C/evil.example"},
      {"//evil.example", "", "/.//evil.example"},
      {"//evil.example/", "q", "/.//evil.example/?q"},
      {"/\t/evil.example", "", "/%09/evil.example"},
      {"/\r\n/evil.example", "", "/%0D%0A/evil.example"},
      {std::string("/\0/x", 4), "", "/%00/x"},
      {"/ /x", "", "/%20/x"},
      {"/\x7f", "", "/%7F"},
      {"/caf\xC3\xA9", "", "/caf%C3%A9"},
      {"/x", "a\\b\n", "/x?a%5Cb%0A"},
      {"javascript:alert(1)", "", "./javascript:alert(1)"},
      {"evil.example:80/", "", "./evil.example:80/"},
      {"a/b:c", "", "a/b:c"},
      {"/a:b", "", "/a:b"},
  };
  for (const auto& c : cases) {
    web::Response r = web::redirectKeepingQuery(c.location, c.query);
    EXPECT_EQ(r.status, 301) << c.location;
    EXPECT_EQ(r.headers.get("Location"), c.sent) << c.location;
    EXPECT_TRUE(r.body.empty()) << c.location;
  }
}

TEST(Redirect, StatusCanBeChosen) { EXPECT_EQ(web::redirectKeepingQuery("/", "", 308).status, 308); }

}  // namespace
