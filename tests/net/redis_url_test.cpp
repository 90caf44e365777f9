// Reading COOLDOWN_STORE's URL: scheme, login, host, port and database, and the password never shown.

#include "net/redis_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

struct UrlCase {
  std::string text;
  bool valid;
  RedisUrl expected;
  std::string masked;  // of the valid ones
};

TEST(ParseRedisUrl, SchemeLoginHostPortAndDatabase) {
  const std::vector<UrlCase> cases = {
      {"redis://127.0.0.1:6379", true, {false, "127.0.0.1", 6379, 0, "", ""}, "redis://127.0.0.1:6379/0"},
      {"redis://redis.internal:6380/2",
       true,
       {false, "redis.internal", 6380, 2, "", ""},
       "redis://redis.internal:6380/2"},
      {"redis://[::1]:6379/0", true, {false, "::1", 6379, 0, "", ""}, "redis://[::1]:6379/0"},
      {"redis://:s3cret@10.0.0.5:6379/1",
       true,
       {false, "10.0.0.5", 6379, 1, "", "s3cret"},
       "redis://:***@10.0.0.5:6379/1"},
      {"redis://site:pa55@10.0.0.5:6379",
       true,
       {false, "10.0.0.5", 6379, 0, "site", "pa55"},
       "redis://site:***@10.0.0.5:6379/0"},
      {"redis://site:p%40ss%3Aw%2Frd@h:1",
       true,
       {false, "h", 1, 0, "site", "p@ss:w/rd"},
       "redis://site:***@h:1/0"},
      {"redis://site:p@ss/w@h:1/3", true, {false, "h", 1, 3, "site", "p@ss/w"}, "redis://site:***@h:1/3"},
      {"rediss://site:pw@cache.example.nl:6380",
       true,
       {true, "cache.example.nl", 6380, 0, "site", "pw"},
       "rediss://site:***@cache.example.nl:6380/0"},
      {"redis://127.0.0.1", false, {}, ""},
      {"redis://127.0.0.1:0", false, {}, ""},
      {"redis://127.0.0.1:65536", false, {}, ""},
      {"redis://127.0.0.1:6379/", false, {}, ""},
      {"redis://127.0.0.1:6379/x", false, {}, ""},
      {"redis://s3cret@127.0.0.1:6379", false, {}, ""},
      {"redis://site:@127.0.0.1:6379", false, {}, ""},
      {"redis://site:bad%zzpw@127.0.0.1:6379", false, {}, ""},
      {"http://127.0.0.1:6379", false, {}, ""},
      {"127.0.0.1:6379", false, {}, ""},
  };
  for (const UrlCase& c : cases) {
    std::expected<RedisUrl, std::string> parsed = parseRedisUrl(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->tls, c.expected.tls) << c.text;
    EXPECT_EQ(parsed->host, c.expected.host) << c.text;
    EXPECT_EQ(parsed->port, c.expected.port) << c.text;
    EXPECT_EQ(parsed->database, c.expected.database) << c.text;
    EXPECT_EQ(parsed->user, c.expected.user) << c.text;
    EXPECT_EQ(parsed->password, c.expected.password) << c.text;
    EXPECT_EQ(parsed->masked(), c.masked) << c.text;
  }
}

TEST(ParseRedisUrl, AnErrorQuotesTheTextWithoutItsPassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redis://127.0.0.1",
       "\"redis://127.0.0.1\" is not redis://[user:password@]host:port[/db] (the port is missing)"},
      {"redis://site:hunter2@127.0.0.1", "\"redis://site:***@127.0.0.1\""},
      {"rediss://:hunter2@h:99999/0", "\"rediss://:***@h:99999/0\""},
      {"redis://hunter2@h:1", "\"redis://***@h:1\""},
  };
  for (const auto& [text, expected] : cases) {
    std::expected<RedisUrl, std::string> parsed = parseRedisUrl(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find(expected), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace net
