// Which proxy, if any, the chat call goes through, from the standard variables.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/http_url.hpp"
#include "net/proxy_env.hpp"

namespace net {
namespace {

EnvLookup envOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    auto found = variables.find(std::string(name));
    return found == variables.end() ? std::string() : found->second;
  };
}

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
  std::map<std::string, std::string> env;
  std::string expected;
};

TEST(ProxyFor, FollowsTheStandardVariables) {
  const std::string proxy = "http://proxy.local:3128";
  const std::string other = "http://other.local:8080";
  const std::vector<ProxyCase> cases = {
      {"nothing set", "https://api.telegram.org", {}, ""},
      {"upper-case https variable", "https://api.telegram.org", {{"HTTPS_PROXY", proxy}}, proxy},
      {"lower-case https variable", "https://api.telegram.org", {{"https_proxy", proxy}}, proxy},
      {"upper case wins",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"https_proxy", other}},
       proxy},
      {"empty upper case counts as unset",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", ""}, {"https_proxy", other}},
       other},
      {"https ignores the http variable", "https://api.telegram.org", {{"HTTP_PROXY", proxy}}, ""},
      {"http uses upper-case HTTP_PROXY", "http://relay.example.com", {{"HTTP_PROXY", proxy}}, proxy},
      {"http uses http_proxy", "http://relay.example.com", {{"http_proxy", proxy}}, proxy},
      {"http ignores the https variable", "http://relay.example.com", {{"HTTPS_PROXY", proxy}}, ""},
      {"localhost is never proxied", "http://localhost:9000", {{"HTTP_PROXY", proxy}}, ""},
      {"LOCALHOST in any case", "http://LocalHost.:9000", {{"HTTP_PROXY", proxy}}, ""},
      {"a name under .localhost", "http://api.localhost", {{"HTTP_PROXY", proxy}}, ""},
      {"127.0.0.0/8 is never proxied", "http://127.1.2.3:9000", {{"HTTP_PROXY", proxy}}, ""},
      {"::1 is never proxied", "http://[::1]:9000", {{"HTTP_PROXY", proxy}}, ""},
      {"mapped loopback is never proxied", "http://[::ffff:127.0.0.1]:9000", {{"HTTP_PROXY", proxy}}, ""},
      {"a look-alike name is proxied", "https://localhost.example.com", {{"HTTPS_PROXY", proxy}}, proxy},
      {"NO_PROXY star", "https://api.telegram.org", {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "*"}}, ""},
      {"NO_PROXY exact name",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "api.telegram.org"}},
       ""},
      {"NO_PROXY domain covers subdomains",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "telegram.org"}},
       ""},
      {"NO_PROXY leading dot",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", ".telegram.org"}},
       ""},
      {"NO_PROXY leading dot covers the domain itself",
       "https://telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", ".telegram.org"}},
       ""},
      {"NO_PROXY star-dot",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "*.telegram.org"}},
       ""},
      {"NO_PROXY suffix only on a label boundary",
       "https://api.notelegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "telegram.org"}},
       proxy},
      {"NO_PROXY case-insensitive",
       "https://API.Telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "api.TELEGRAM.org"}},
       ""},
      {"NO_PROXY list with spaces",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "example.com, ,  telegram.org "}},
       ""},
      {"NO_PROXY unrelated",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "example.com,org.example"}},
       proxy},
      {"lower-case no_proxy",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"no_proxy", "telegram.org"}},
       ""},
      {"NO_PROXY matching port",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "api.telegram.org:443"}},
       ""},
      {"NO_PROXY other port",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "api.telegram.org:8443"}},
       proxy},
      {"NO_PROXY explicit port",
       "https://api.telegram.org:8443",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "api.telegram.org:8443"}},
       ""},
      {"NO_PROXY IPv4 address",
       "http://192.0.2.10:9000",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "192.0.2.10"}},
       ""},
      {"NO_PROXY other IPv4 address",
       "http://192.0.2.10",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "192.0.2.11"}},
       proxy},
      {"NO_PROXY IPv4 with port",
       "http://192.0.2.10:9000",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "192.0.2.10:9000"}},
       ""},
      {"NO_PROXY CIDR", "http://10.1.2.3", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"NO_PROXY CIDR outside",
       "http://11.1.2.3",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "10.0.0.0/8"}},
       proxy},
      {"NO_PROXY CIDR never matches a name",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "0.0.0.0/0"}},
       proxy},
      {"NO_PROXY IPv6", "http://[2001:db8::5]", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "2001:db8::5"}}, ""},
      {"NO_PROXY IPv6 in brackets with port",
       "http://[2001:db8::5]:81",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "[2001:db8::5]:81"}},
       ""},
      {"NO_PROXY IPv6 in brackets, other port",
       "http://[2001:db8::5]",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "[2001:db8::5]:81"}},
       proxy},
      {"NO_PROXY IPv6 CIDR",
       "http://[2001:db8::5]",
       {{"HTTP_PROXY", proxy}, {"NO_PROXY", "2001:db8::/32"}},
       ""},
      {"an address entry does not match a name",
       "https://api.telegram.org",
       {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "149.154.167.220"}},
       proxy},
  };
  for (const ProxyCase& c : cases) {
    std::optional<HttpUrl> target = parseHttpUrl(c.target);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(proxyFor(*target, envOf(c.env)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace net
