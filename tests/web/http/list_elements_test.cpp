/*
 * Checks the walk over comma-separated field values, given as one string or as several header
 * lines of one name. A case is walked as lines and then, unless an open quote would change its
 * meaning, joined into one string, and both must give the same elements. Elements come out
 * trimmed, and empty ones are left out.
 */
#include "web/http/list_elements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using web::QuotedCommas;
using Elements = std::vector<std::string>;

// Elements are copied into strings, so the result does not depend on the text that was walked.
Elements walk(web::ListElements elements) {
  Elements out;
  while (auto element = elements.next()) out.emplace_back(*element);
  return out;
}

// The Other lines around the list hold commas of their own; their pieces would show up among the
// elements if the walk strayed from the name asked for.
web::Headers fieldLines(const std::vector<std::string>& lines) {
  web::Headers headers;
  headers.add("Other", "not, this");
  for (const std::string& line : lines) headers.add("x-list", line);  // names compare ignoring case
  headers.add("Other", "nor, this");
  return headers;
}

struct ListCase {
  std::string name;
  std::vector<std::string> lines;
  QuotedCommas quoted;
  Elements elements;
};

// Every line counts, in order, as if the lines were one list joined with commas: the walk of the lines and
// of the joined line agree.
TEST(ListElements, WalksEveryLineAsOneList) {
  using enum QuotedCommas;
  const std::vector<ListCase> cases = {
      {"one line", {"a, b,c"}, split, {"a", "b", "c"}},
      {"two lines", {"\"a\"", "\"b\""}, kept, {"\"a\"", "\"b\""}},
      {"empty elements and lines", {" , a,, ", "", "\t,b\t", ","}, split, {"a", "b"}},
      {"spaces and tabs trimmed, inner ones kept", {" \tgzip ; q=0.5\t"}, split, {"gzip ; q=0.5"}},
      {"no line", {}, split, {}},
      {"a comma between quotes splits", {"\"a,b\", c"}, split, {"\"a", "b\"", "c"}},
      {"a comma between quotes is kept", {"\"a,b\", W/\"c,d\""}, kept, {"\"a,b\"", "W/\"c,d\""}},
      {"a backslash escapes nothing", {"\"a\\\", \"b\""}, kept, {"\"a\\\"", "\"b\""}},
      {"an open quote runs to the end of its line", {"\"a, b", "c"}, kept, {"\"a, b", "c"}},
  };
  for (const ListCase& c : cases) {
    // The temporary Headers lives until the end of this full expression, so it is still there
    // while walk reads it.
    EXPECT_EQ(walk(web::ListElements(fieldLines(c.lines), "X-List", c.quoted)), c.elements) << c.name;
    if (c.name.starts_with("an open quote")) continue;  // joined, the quote would take the next line too
    std::string joined;
    for (const std::string& line : c.lines) joined += (joined.empty() ? "" : ", ") + line;
    EXPECT_EQ(walk(web::ListElements(joined, c.quoted)), c.elements) << c.name << " joined";
  }
}

TEST(ListElements, HasElementsOnlyWhenALineHoldsOne) {
  EXPECT_FALSE(web::hasListElements(fieldLines({}), "X-List"));
  EXPECT_FALSE(web::hasListElements(fieldLines({"", " , "}), "X-List"));
  EXPECT_TRUE(web::hasListElements(fieldLines({"", "a"}), "X-List"));
}

}  // namespace
