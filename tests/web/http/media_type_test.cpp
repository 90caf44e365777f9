/*
 * Runs one table of Content-Type values through the media type parser. A good value gives a
 * lower-case type/subtype and a list of parameters in the order written; a bad one gives an error
 * text that tells which part was wrong. The exact error texts matter, since form parsing passes
 * them on.
 */
#include "web/http/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MediaCase {
  std::string text;
  // Holds the expected type/subtype when ok is true and the expected error text when it is false.
  std::string essenceOrError;
  bool ok;
  std::vector<std::pair<std::string, std::string>> parameters = {};
};

// Parameter names are lowered but values keep their case, so "Charset=UTF-8" gives charset with
// "UTF-8". Quoted values lose their quotes and backslashes, and empty parameters between
// semicolons are skipped. A parameter without a usable name or value is invalid, whereas "a=b c"
// has a complete value b and fails on what follows it.
TEST(ParseMediaType, FollowsTheHttpGrammar) {
  const std::vector<MediaCase> cases = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-URLEncoded", "application/x-www-form-urlencoded", true},
      {" text/html ", "text/html", true},
      {"text/html;charset=utf-8", "text/html", true, {{"charset", "utf-8"}}},
      {"text/html ; Charset=UTF-8", "text/html", true, {{"charset", "UTF-8"}}},
      {"text/html;\tcharset=utf-8 ;q=1", "text/html", true, {{"charset", "utf-8"}, {"q", "1"}}},
      {"multipart/form-data; boundary=\"a b;\\\"c\"", "multipart/form-data", true, {{"boundary", "a b;\"c"}}},
      {"text/plain; a=\"\"", "text/plain", true, {{"a", ""}}},
      {"text/plain;", "text/plain", true},
      {"text/plain;;a=1", "text/plain", true, {{"a", "1"}}},
      {"text/plain; charset=\"caf\xC3\xA9\"", "text/plain", true, {{"charset", "caf\xC3\xA9"}}},
      {"", "mime: no media type", false},
      {"  ", "mime: no media type", false},
      {"text", "mime: expected slash after first token", false},
      {"/html", "mime: expected slash after first token", false},
      {"text/", "mime: expected token after slash", false},
      {"text /html", "mime: expected slash after first token", false},
      {"text/html x", "mime: unexpected content after media subtype", false},
      {"text/html/x", "mime: unexpected content after media subtype", false},
      {"text/html; charset", "mime: invalid media parameter", false},
      {"text/html; charset=", "mime: invalid media parameter", false},
      {"text/html; charset = utf-8", "mime: invalid media parameter", false},
      {"text/html; =utf-8", "mime: invalid media parameter", false},
      {"text/html; a=\"open", "mime: invalid media parameter", false},
      {"text/html; a=\"x\\", "mime: invalid media parameter", false},
      {"text/html; a=b c", "mime: unexpected content after media subtype", false},
      {"text/html; a=\"x\"y", "mime: unexpected content after media subtype", false},
      {"text/html; a=b@c", "mime: unexpected content after media subtype", false},
      {"text/h\x01tml", "mime: unexpected content after media subtype", false},
  };
  for (const auto& c : cases) {
    auto media = web::parseMediaType(c.text);
    // Stops the test on a mismatch, because the lines below read the error or the value without
    // checking, and reading the one that isn't there is undefined.
    ASSERT_EQ(media.has_value(), c.ok) << '"' << c.text << '"';
    if (!c.ok) {
      EXPECT_EQ(media.error(), c.essenceOrError) << '"' << c.text << '"';
      continue;
    }
    EXPECT_EQ(media->essence, c.essenceOrError) << '"' << c.text << '"';
    EXPECT_EQ(media->parameters, c.parameters) << '"' << c.text << '"';
  }
}

}  // namespace
