/*
 * Checks how form values are gathered from URL-encoded text, first from strings and then from
 * whole requests. Only names asked for in advance are kept, and the first value given for a name
 * wins. parseForm takes the body before the query, so body values take precedence, and reads the
 * body only for a URL-encoded content type. An in-memory body counts the reads and records the
 * limit passed, and describe turns values or error into one string to compare.
 */
#include "web/http/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/memory_body.hpp"
#include "support/run_task.hpp"

namespace {

using testsupport::MemoryBody;
using testsupport::runToEnd;

// The names every case asks for; any other field is dropped.
const std::vector<std::string_view> kWanted = {"a",   "b",   "name", "email", "msg",
                                               "a+b", "a b", "flag", "",      "extra"};

// The values given for the wanted names as "name=value" lines, in the order of kWanted, or the error text.
std::string describe(const std::expected<web::FormValues, std::string>& result) {
  // A field is listed when has() is true, even with an empty value, so "flag" shows as "flag="
  // while an absent field leaves no line.
  if (!result) return "error: " + result.error();
  std::string out;
  for (std::string_view name : kWanted)
    if (result->has(name)) out += std::string(name) + "=" + std::string(result->first(name)) + "\n";
  return out;
}

struct EncodedCase {
  std::string text;
  std::string expected;
};

// Names are decoded before they are matched: "+" is a space and "%2B" a plus, so "a+b=1" fills "a
// b" and "a%2Bb=c%2bd" fills "a+b". Malformed text is an error even where its value would be
// dropped, as in a repeated or unwanted field. In the long case all ten wanted names have a value
// before "other=%1", so parsing can't stop once everything is found.
TEST(ParseUrlEncoded, DecodesPairs) {
  const std::vector<EncodedCase> cases = {
      {"", ""},
      {"a=1", "a=1\n"},
      {"a=1&b=2&a=3", "a=1\nb=2\n"},
      {"c=1&a=2", "a=2\n"},
      {"name=Jan+de+Vries&msg=caf%C3%A9%21", "name=Jan de Vries\nmsg=caf\xC3\xA9!\n"},
      {"a%2Bb=c%2bd", "a+b=c+d\n"},
      {"a+b=1&%61=2&n%61me=3&na%6De%3D=4", "a=2\nname=3\na b=1\n"},
      {"aa=1&A=2&ab=3&%61a=4", ""},
      {"a=1=2", "a=1=2\n"},
      {"flag", "flag=\n"},
      {"=x", "=x\n"},
      {"a=", "a=\n"},
      {"&&a=1&&", "a=1\n"},
      {"a=%00", std::string("a=") + '\0' + "\n"},
      {"a=1;b=2", "error: invalid semicolon separator in query"},
      {"a=1&b=%3B&c;", "error: invalid semicolon separator in query"},
      {"a=%zz", "error: invalid URL escape \"%zz\""},
      {"a%g0=1", "error: invalid URL escape \"%g0\""},
      {"a=ok&b=50%", "error: invalid URL escape \"%\""},
      {"a%4=1", "error: invalid URL escape \"%4\""},
      {"a=1&a=%zz", "error: invalid URL escape \"%zz\""},
      {"a=1&b=2&name=n&email=e&msg=m&a%2Bb=x&a+b=w&flag&=y&extra=z&other=%1",
       "error: invalid URL escape \"%1\""},
      {"unwanted=%zz;", "error: invalid semicolon separator in query"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(web::parseUrlEncoded(c.text, kWanted)), c.expected) << c.text;
}

TEST(FormValues, KeepsTheFirstValueOfWantedFieldsOnly) {
  // "name" is listed twice on purpose: a repeated wanted name must do no harm.
  const std::vector<std::string_view> wanted = {"name", "empty", "missing", "name"};
  web::FormValues values(wanted);
  ASSERT_TRUE(values.addUrlEncoded("name=first&empty=&other=x"));
  // A second call adds to the same values. "name" keeps its first value, while "missing", given
  // without "=", now counts as present and empty.
  ASSERT_TRUE(values.addUrlEncoded("name=second&missing"));
  EXPECT_EQ(values.first("name"), "first");
  EXPECT_TRUE(values.has("empty"));
  EXPECT_EQ(values.first("empty"), "");
  EXPECT_TRUE(values.has("missing"));
  EXPECT_FALSE(values.has("other"));
  // An absent field reads as empty, just like a present one without a value; only has() tells them
  // apart.
  EXPECT_EQ(values.first("other"), "");
  EXPECT_FALSE(values.has("Name"));

  // Names of any length are matched, escaped or not, and one a byte longer is not.
  const std::string longName(70, 'n');
  const std::vector<std::string_view> longWanted = {longName, "ab"};
  web::FormValues longValues(longWanted);
  // The first name has 71 letters and matches nothing. The second spells its first n as %6e,
  // decodes to the 70-letter name and so takes the place before the plain spelling that follows.
  ASSERT_TRUE(longValues.addUrlEncoded(longName + "n=too+long&%6e" + longName.substr(1) + "=escaped&" +
                                       longName + "=plain&%61%62=x"));
  EXPECT_EQ(longValues.first(longName), "escaped");
  EXPECT_EQ(longValues.first("ab"), "x");

  // A malformed pair fails the text, but what came before it stays.
  web::FormValues partial(wanted);
  EXPECT_FALSE(partial.addUrlEncoded("name=kept&empty=%zz"));
  EXPECT_EQ(partial.first("name"), "kept");
  EXPECT_FALSE(partial.has("empty"));
}

struct FormCase {
  std::string name;
  std::string query;
  std::optional<std::string> contentType;
  std::string body;
  std::string expected;
  int reads;  // how often the body is read
};

// The read counts show the order of work. A content type that is malformed or of another kind is
// settled with 0 reads, while a malformed query after a form body still gives 1, because the body
// comes first. In "body before query" the body's name wins and the query only fills in extra.
TEST(ParseForm, CombinesBodyAndQuery) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<FormCase> cases = {
      {"body before query", "name=query&extra=q", form, "name=body&email=a%40b.nl",
       "name=body\nemail=a@b.nl\nextra=q\n", 1},
      {"type with parameters and case", "", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1",
       "a=1\n", 1},
      {"multipart gives no body values", "name=q", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nb\r\n--x--", "name=q\n", 0},
      {"other type is not read", "", "text/plain", "a=1", "", 0},
      {"no content type is not read", "a=1", std::nullopt, "b=2", "a=1\n", 0},
      {"empty content type is not read", "", "", "b=2", "", 0},
      {"malformed content type", "a=1", "application/x-www-form-urlencoded; charset", "b=2",
       "error: mime: invalid media parameter", 0},
      {"malformed content type of another kind", "", "text", "",
       "error: mime: expected slash after first token", 0},
      {"malformed body", "a=1", form, "b=%zz", "error: invalid URL escape \"%zz\"", 1},
      {"malformed query", "a=1;b=2", form, "c=3", "error: invalid semicolon separator in query", 1},
      {"malformed query without a body", "a=%", std::nullopt, "", "error: invalid URL escape \"%\"", 0},
      {"body over the limit", "", form, std::string(web::kMaxFormBodyBytes + 1, 'x'),
       "error: http: request body too large", 1},
  };
  for (const auto& c : cases) {
    // A new body for each case starts its read count at zero. The request only points to it, so it
    // has to outlive the parse.
    MemoryBody body(c.body);
    web::Request request;
    request.rawQuery = c.query;
    if (c.contentType) request.headers.add("Content-Type", *c.contentType);
    request.body = &body;
    EXPECT_EQ(describe(runToEnd(web::parseForm(request, kWanted))), c.expected) << c.name;
    EXPECT_EQ(body.reads(), c.reads) << c.name;
    if (body.reads() > 0) {
      // The limit must reach the reader itself, so that an oversized body can be refused during
      // the read, not after it is all in memory.
      EXPECT_EQ(body.lastLimit(), web::kMaxFormBodyBytes) << c.name;
    }
  }
}

// A failed read fails the whole form: the valid a=1 in the query is not returned as a partial
// result.
TEST(ParseForm, ReportsABodyThatCannotBeRead) {
  MemoryBody body = MemoryBody::failing("unexpected end of body");
  web::Request request;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.rawQuery = "a=1";
  request.body = &body;
  EXPECT_EQ(describe(runToEnd(web::parseForm(request, kWanted))), "error: unexpected end of body");
}

// request.body is left unset here. A form content type alone must not make the parser read through
// it; the query still counts.
TEST(ParseForm, FormTypeWithoutBodyGivesQueryValues) {
  web::Request request;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.rawQuery = "a=1";
  EXPECT_EQ(describe(runToEnd(web::parseForm(request, kWanted))), "a=1\n");
}

}  // namespace
