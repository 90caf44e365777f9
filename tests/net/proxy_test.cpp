// Which proxy, if any, an outgoing call goes through, by the rules of the standard variables. Which variable
// fills which setting (upper case first) is the settings' test.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/http_url.hpp"
#include "net/proxy.hpp"

namespace net {
namespace {

struct UrlCase {
  std::string url;
  std::optional<HttpUrl> expected;
};

TEST(ParseHttpUrl, SplitsHttpAndHttpsAddressesAndRejectsTheRest) {
  const std::vector<UrlCase> cases = {
      {"https://api.telegram.org", HttpUrl{"https", "api.telegram.org", "", ""}},
      {"HTTP://127.0.0.1:9000/relay", HttpUrl{"http", "127.0.0.1", "9000", "/relay"}},
      {"http://[::1]:8081/a/b/", HttpUrl{"http", "::1", "8081", "/a/b/"}},
      {"https://[2001:db8::1]", HttpUrl{"https", "2001:db8::1", "", ""}},
      {"ftp://example.com", std::nullopt},
      {"api.telegram.org", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://user:secret@example.com", std::nullopt},
      {"https://example.com:44x", std::nullopt},
      {"https://example.com/?a=1", std::nullopt},
      {"https://example.com/#top", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com/\n", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[::1]x", std::nullopt},
  };
  for (const UrlCase& c : cases) {
    std::optional<HttpUrl> got = parseHttpUrl(c.url);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.expected->scheme) << c.url;
    EXPECT_EQ(got->host, c.expected->host) << c.url;
    EXPECT_EQ(got->port, c.expected->port) << c.url;
    EXPECT_EQ(got->path, c.expected->path) << c.url;
  }
}

struct ProxyCase {
  std::string name;
  std::string target;
  ProxySettings proxies;
  std::string expected;
};

TEST(ProxyFor, FollowsTheRulesOfTheStandardVariables) {
  const std::string proxy = "http://proxy.local:3128";
  const std::vector<ProxyCase> cases = {
      {"nothing set", "https://api.telegram.org", {}, ""},
      {"https uses the https proxy", "https://api.telegram.org", {.https = proxy}, proxy},
      {"https ignores the http proxy", "https://api.telegram.org", {.http = proxy}, ""},
      {"http uses the http proxy", "http://relay.example.com", {.http = proxy}, proxy},
      {"http ignores the https proxy", "http://relay.example.com", {.https = proxy}, ""},
      {"localhost is never proxied", "http://localhost:9000", {.http = proxy}, ""},
      {"LOCALHOST in any case", "http://LocalHost.:9000", {.http = proxy}, ""},
      {"a name under .localhost", "http://api.localhost", {.http = proxy}, ""},
      {"127.0.0.0/8 is never proxied", "http://127.1.2.3:9000", {.http = proxy}, ""},
      {"::1 is never proxied", "http://[::1]:9000", {.http = proxy}, ""},
      {"mapped loopback is never proxied", "http://[::ffff:127.0.0.1]:9000", {.http = proxy}, ""},
      {"a look-alike name is proxied", "https://localhost.example.com", {.https = proxy}, proxy},
      {"NO_PROXY star", "https://api.telegram.org", {.https = proxy, .noProxy = "*"}, ""},
      {"NO_PROXY exact name",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "api.telegram.org"},
       ""},
      {"NO_PROXY domain covers subdomains",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "telegram.org"},
       ""},
      {"NO_PROXY leading dot", "https://api.telegram.org", {.https = proxy, .noProxy = ".telegram.org"}, ""},
      {"NO_PROXY leading dot covers the domain itself",
       "https://telegram.org",
       {.https = proxy, .noProxy = ".telegram.org"},
       ""},
      {"NO_PROXY star-dot", "https://api.telegram.org", {.https = proxy, .noProxy = "*.telegram.org"}, ""},
      {"NO_PROXY suffix only on a label boundary",
       "https://api.notelegram.org",
       {.https = proxy, .noProxy = "telegram.org"},
       proxy},
      {"NO_PROXY case-insensitive",
       "https://API.Telegram.org",
       {.https = proxy, .noProxy = "api.TELEGRAM.org"},
       ""},
      {"NO_PROXY list with spaces",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "example.com, ,  telegram.org "},
       ""},
      {"NO_PROXY unrelated",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "example.com,org.example"},
       proxy},
      {"NO_PROXY matching port",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "api.telegram.org:443"},
       ""},
      {"NO_PROXY other port",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "api.telegram.org:8443"},
       proxy},
      {"NO_PROXY explicit port",
       "https://api.telegram.org:8443",
       {.https = proxy, .noProxy = "api.telegram.org:8443"},
       ""},
      {"NO_PROXY IPv4 address", "http://192.0.2.10:9000", {.http = proxy, .noProxy = "192.0.2.10"}, ""},
      {"NO_PROXY other IPv4 address", "http://192.0.2.10", {.http = proxy, .noProxy = "192.0.2.11"}, proxy},
      {"NO_PROXY IPv4 with port",
       "http://192.0.2.10:9000",
       {.http = proxy, .noProxy = "192.0.2.10:9000"},
       ""},
      {"NO_PROXY CIDR", "http://10.1.2.3", {.http = proxy, .noProxy = "10.0.0.0/8"}, ""},
      {"NO_PROXY CIDR outside", "http://11.1.2.3", {.http = proxy, .noProxy = "10.0.0.0/8"}, proxy},
      {"NO_PROXY CIDR never matches a name",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "0.0.0.0/0"},
       proxy},
      {"NO_PROXY IPv6", "http://[2001:db8::5]", {.http = proxy, .noProxy = "2001:db8::5"}, ""},
      {"NO_PROXY IPv6 in brackets with port",
       "http://[2001:db8::5]:81",
       {.http = proxy, .noProxy = "[2001:db8::5]:81"},
       ""},
      {"NO_PROXY IPv6 in brackets, other port",
       "http://[2001:db8::5]",
       {.http = proxy, .noProxy = "[2001:db8::5]:81"},
       proxy},
      {"NO_PROXY IPv6 CIDR", "http://[2001:db8::5]", {.http = proxy, .noProxy = "2001:db8::/32"}, ""},
      {"an address entry does not match a name",
       "https://api.telegram.org",
       {.https = proxy, .noProxy = "149.154.167.220"},
       proxy},
  };
  for (const ProxyCase& c : cases) {
    std::optional<HttpUrl> target = parseHttpUrl(c.target);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(proxyFor(*target, c.proxies), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace net
