// Every setting from the environment: defaults, values taken as given, where each lands, and the message that
// stops the start for each malformed value.

#include "settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Variables = std::map<std::string, std::string>;

Environment environmentOf(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) {
    auto found = variables.find(std::string(name));
    return found == variables.end() ? std::string() : found->second;
  };
}

Settings settingsOf(Variables variables) {
  auto settings = readSettings(environmentOf(std::move(variables)));
  EXPECT_TRUE(settings) << settings.error();
  return settings ? std::move(*settings) : Settings{};
}

// The texts of the site's record, each with its variable.
const std::vector<std::pair<std::string, std::string Config::*>> kSiteTexts = {
    {"COMPANY_NAME", &Config::CompanyName},
    {"KVK", &Config::KVK},
    {"EMAIL", &Config::Email},
    {"PHONE", &Config::Phone},
    {"STREET", &Config::Street},
    {"POSTAL_CODE", &Config::PostalCode},
    {"VILLAGE", &Config::Village},
    {"DOMAIN", &Config::Domain},
    {"ABOUT_NAME", &Config::AboutName},
    {"BIRTH_DATE", &Config::BirthDate},
    {"SON_BIRTH_DATE", &Config::SonBirthDate},
    {"BTW_ID", &Config::BTWID},
};

TEST(GetEnv, TreatsEmptyAsUnsetAndKeepsOtherValuesUnchanged) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "fallback"}, {"", "fallback"}, {"x", "x"}, {"  ", "  "}, {" padded ", " padded "},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("SITE_TEST_VARIABLE", c.value, 1);
    } else {
      unsetenv("SITE_TEST_VARIABLE");
    }
    EXPECT_EQ(getEnv("SITE_TEST_VARIABLE", "fallback"), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("SITE_TEST_VARIABLE");
}

// Every variable the README's table names is read, through the environment given, and nothing else is.
TEST(ReadSettings, AsksTheEnvironmentForEveryVariableAndNoOther) {
  std::set<std::string> asked;
  auto settings = readSettings([&asked](std::string_view name) {
    asked.emplace(name);
    return std::string();
  });
  ASSERT_TRUE(settings) << settings.error();
  const std::set<std::string> expected = {"COMPANY_NAME",
                                          "KVK",
                                          "EMAIL",
                                          "PHONE",
                                          "STREET",
                                          "POSTAL_CODE",
                                          "VILLAGE",
                                          "DOMAIN",
                                          "PORT",
                                          "ABOUT_NAME",
                                          "BIRTH_DATE",
                                          "SON_BIRTH_DATE",
                                          "BTW_ID",
                                          "TRUSTED_PROXIES",
                                          "CLIENT_ADDRESS_HEADER",
                                          "COOLDOWN_IPV6_PREFIX",
                                          "TELEGRAM_API_URL",
                                          "TELEGRAM_BOT_TOKEN",
                                          "TELEGRAM_CHAT_ID",
                                          "HTTPS_PROXY",
                                          "https_proxy",
                                          "HTTP_PROXY",
                                          "http_proxy",
                                          "NO_PROXY",
                                          "no_proxy",
                                          "COOLDOWN_STORE",
                                          "HSTS_MAX_AGE",
                                          "SHUTDOWN_TIMEOUT",
                                          "LOG_LEVEL",
                                          "ACCESS_LOG",
                                          "ACCESS_LOG_ANONYMIZE",
                                          "METRICS_ADDRESS",
                                          "TLS_CERT_FILE",
                                          "TLS_KEY_FILE",
                                          "HTTPS_PORT",
                                          "ACME_DIRECTORY",
                                          "ACME_EMAIL",
                                          "ACME_CA_ROOTS",
                                          "TLS_DOMAINS",
                                          "STATE_DIRECTORY",
                                          "CERT_DIR"};
  EXPECT_EQ(asked, expected);
}

TEST(ReadSettings, DefaultsWhenNothingIsSet) {
  Settings s = settingsOf({});
  const Config& c = s.site;
  EXPECT_EQ(c.KVK, "12345678");
  EXPECT_EQ(c.Phone, "+31 6 12345678");
  EXPECT_EQ(c.Port, ":8080");
  EXPECT_EQ(c.TelegramBotToken, "");
  EXPECT_EQ(c.TelegramChatID, "");
  EXPECT_EQ(c.BTWID, "");
  for (const auto* field : {&c.CompanyName, &c.Email, &c.Street, &c.Village, &c.Domain, &c.AboutName}) {
    EXPECT_FALSE(field->empty());
  }
  // A Dutch postal code: four digits, a space, two capital letters.
  ASSERT_EQ(c.PostalCode.size(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c.PostalCode[i])));
  EXPECT_EQ(c.PostalCode[4], ' ');
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c.PostalCode[5])));
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c.PostalCode[6])));
  for (const auto* date : {&c.BirthDate, &c.SonBirthDate}) {
    ASSERT_EQ(date->size(), 10u);
    EXPECT_EQ((*date)[4], '-');
    EXPECT_EQ((*date)[7], '-');
  }

  // Loopback and the private ranges are trusted proxies; nothing else is.
  for (const char* peer :
       {"127.0.0.1", "::1", "10.2.3.4", "172.16.0.1", "172.31.255.255", "192.168.9.9", "fc00::1", "fdff::1"})
    EXPECT_TRUE(s.contact.trustedProxies.trusts(peer)) << peer;
  for (const char* peer : {"8.8.8.8", "172.15.0.1", "2001:db8::1", "fe00::1", "::2"})
    EXPECT_FALSE(s.contact.trustedProxies.trusts(peer)) << peer;
  EXPECT_FALSE(s.contact.cooldownStore);
  EXPECT_EQ(s.contact.clientAddressHeader, web::ClientAddressHeader::XForwardedFor);
  EXPECT_EQ(s.contact.cooldownIpv6Prefix, 64u);

  EXPECT_EQ(s.telegram.apiUrl, "https://api.telegram.org");
  EXPECT_EQ(s.telegram.botToken, "");
  EXPECT_EQ(s.telegram.chatId, "");
  EXPECT_EQ(s.telegram.proxies.https, "");
  EXPECT_EQ(s.telegram.proxies.http, "");
  EXPECT_EQ(s.telegram.proxies.noProxy, "");

  EXPECT_EQ(s.service.shutdownGrace, std::chrono::seconds(10));
  EXPECT_FALSE(s.service.hstsMaxAge);

  EXPECT_FALSE(s.tls.enabled()) << "plain HTTP alone, as without these settings";
  EXPECT_EQ(s.tls.port, 8443);
}

TEST(ReadSettings, EveryVariableFillsItsField) {
  Variables variables;
  for (const auto& [variable, field] : kSiteTexts) variables[variable] = "value of " + variable;
  variables["PORT"] = "value of PORT";
  variables["TELEGRAM_BOT_TOKEN"] = "123:abc";
  variables["TELEGRAM_CHAT_ID"] = "-100";
  variables["TELEGRAM_API_URL"] = "http://127.0.0.1:9000/relay";
  variables["TRUSTED_PROXIES"] = "10.0.0.1";
  variables["COOLDOWN_STORE"] = "rediss://site:pw@10.0.0.5:6379/1";
  variables["CLIENT_ADDRESS_HEADER"] = "x-real-ip";
  variables["COOLDOWN_IPV6_PREFIX"] = "56";
  variables["HSTS_MAX_AGE"] = "600";
  variables["SHUTDOWN_TIMEOUT"] = "2";
  variables["TLS_CERT_FILE"] = "/etc/site/cert.pem";
  variables["TLS_KEY_FILE"] = "/etc/site/key.pem";
  variables["HTTPS_PORT"] = "443";
  Settings s = settingsOf(variables);

  for (const auto& [variable, field] : kSiteTexts) EXPECT_EQ(s.site.*field, "value of " + variable);
  EXPECT_EQ(s.site.Port, ":value of PORT");
  // The chat's settings go to the notifier alone: the record every template sees never holds them.
  EXPECT_EQ(s.site.TelegramBotToken, "");
  EXPECT_EQ(s.site.TelegramChatID, "");
  EXPECT_EQ(s.telegram.botToken, "123:abc");
  EXPECT_EQ(s.telegram.chatId, "-100");
  EXPECT_EQ(s.telegram.apiUrl, "http://127.0.0.1:9000/relay");

  EXPECT_TRUE(s.contact.trustedProxies.trusts("10.0.0.1"));
  EXPECT_FALSE(s.contact.trustedProxies.trusts("127.0.0.1"));
  ASSERT_TRUE(s.contact.cooldownStore);
  EXPECT_EQ(s.contact.cooldownStore->host, "10.0.0.5");
  EXPECT_EQ(s.contact.cooldownStore->port, 6379);
  EXPECT_EQ(s.contact.cooldownStore->database, 1);
  EXPECT_TRUE(s.contact.cooldownStore->tls);
  EXPECT_EQ(s.contact.cooldownStore->user, "site");
  EXPECT_EQ(s.contact.cooldownStore->password, "pw");
  EXPECT_EQ(s.contact.clientAddressHeader, web::ClientAddressHeader::XRealIp);
  EXPECT_EQ(s.contact.cooldownIpv6Prefix, 56u);

  EXPECT_EQ(s.service.hstsMaxAge, 600u);
  EXPECT_EQ(s.service.shutdownGrace, std::chrono::seconds(2));

  EXPECT_TRUE(s.tls.enabled());
  EXPECT_EQ(s.tls.certificateFile, "/etc/site/cert.pem");
  EXPECT_EQ(s.tls.keyFile, "/etc/site/key.pem");
  EXPECT_EQ(s.tls.port, 443);
}

TEST(ReadSettings, HttpsPortANumberFrom1To65535) {
  struct Case {
    std::string value;
    int port;  // -1: refused
  };
  const Case cases[] = {{"", 8443},    {"1", 1},     {"443", 443}, {"65535", 65535}, {"0", -1},
                        {"65536", -1}, {":443", -1}, {"443 ", -1}, {"-443", -1},     {"https", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto settings = readSettings(environmentOf({{"HTTPS_PORT", c.value}}));
    if (c.port < 0) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error(), "HTTPS_PORT: \"" + c.value + "\" is not a port number from 1 to 65535");
    } else {
      ASSERT_TRUE(settings) << settings.error();
      EXPECT_EQ(settings->tls.port, c.port);
    }
  }
}

TEST(ReadSettings, ValuesAreTakenAsGivenAndEmptyCountsAsUnset) {
  struct Case {
    std::string port;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"9000", ":9000"}, {"", ":8080"}, {"127.0.0.1:9000", ":127.0.0.1:9000"}, {" ", ": "}}) {
    EXPECT_EQ(settingsOf({{"PORT", c.port}}).site.Port, c.expected) << c.port;
  }
  EXPECT_EQ(settingsOf({{"COMPANY_NAME", "  "}}).site.CompanyName, "  ");
  EXPECT_EQ(settingsOf({{"TELEGRAM_API_URL", ""}}).telegram.apiUrl, "https://api.telegram.org");
  EXPECT_EQ(settingsOf({{"TELEGRAM_BOT_TOKEN", " 1:a "}}).telegram.botToken, " 1:a ");
}

// The proxy variables as curl and most tools read them: upper case first, an empty one counting as unset.
TEST(ReadSettings, ProxyVariablesUpperCaseFirst) {
  const std::string proxy = "http://proxy.local:3128";
  const std::string other = "http://other.local:8080";
  struct Case {
    std::string name;
    Variables variables;
    net::ProxySettings expected;
  };
  const std::vector<Case> cases = {
      {"upper-case https variable", {{"HTTPS_PROXY", proxy}}, {.https = proxy}},
      {"lower-case https variable", {{"https_proxy", proxy}}, {.https = proxy}},
      {"upper case wins", {{"HTTPS_PROXY", proxy}, {"https_proxy", other}}, {.https = proxy}},
      {"empty upper case counts as unset", {{"HTTPS_PROXY", ""}, {"https_proxy", other}}, {.https = other}},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy}}, {.http = proxy}},
      {"lower-case http_proxy", {{"http_proxy", proxy}}, {.http = proxy}},
      {"upper-case NO_PROXY",
       {{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}},
       {.noProxy = "a.example"}},
      {"lower-case no_proxy", {{"no_proxy", "telegram.org"}}, {.noProxy = "telegram.org"}},
      {"each its own",
       {{"https_proxy", proxy}, {"HTTP_PROXY", other}, {"no_proxy", "*"}},
       {.https = proxy, .http = other, .noProxy = "*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::ProxySettings got = settingsOf(c.variables).telegram.proxies;
    EXPECT_EQ(got.https, c.expected.https);
    EXPECT_EQ(got.http, c.expected.http);
    EXPECT_EQ(got.noProxy, c.expected.noProxy);
  }
}

TEST(ReadSettings, ShutdownTimeoutInWholeSeconds) {
  struct Case {
    std::string value;
    long milliseconds;  // -1: refused
  };
  const Case cases[] = {{"", 10'000}, {"0", 0},    {"1", 1'000}, {"3600", 3'600'000}, {"3601", -1},
                        {"-1", -1},   {"10s", -1}, {"1.5", -1},  {" 1", -1}};
  for (const Case& c : cases) {
    auto settings = readSettings(environmentOf({{"SHUTDOWN_TIMEOUT", c.value}}));
    if (c.milliseconds < 0) {
      ASSERT_FALSE(settings) << c.value;
      EXPECT_EQ(settings.error(),
                "SHUTDOWN_TIMEOUT: \"" + c.value + "\" is not a whole number of seconds from 0 to 3600");
    } else {
      ASSERT_TRUE(settings) << c.value << ": " << settings.error();
      EXPECT_EQ(settings->service.shutdownGrace.count(), c.milliseconds) << c.value;
    }
  }
}

TEST(ReadSettings, LogLevelByItsLowerCaseName) {
  struct Case {
    std::string value;
    std::optional<base::LogLevel> level;  // nothing: refused
  };
  const Case cases[] = {
      {"", base::LogLevel::Info},     {"debug", base::LogLevel::Debug}, {"info", base::LogLevel::Info},
      {"warn", base::LogLevel::Warn}, {"error", base::LogLevel::Error}, {"DEBUG", std::nullopt},
      {"warning", std::nullopt},      {" info", std::nullopt},          {"2", std::nullopt}};
  for (const Case& c : cases) {
    auto settings = readSettings(environmentOf({{"LOG_LEVEL", c.value}}));
    if (!c.level) {
      ASSERT_FALSE(settings) << c.value;
      EXPECT_EQ(settings.error(), "LOG_LEVEL: \"" + c.value + "\" is not one of debug, info, warn, error");
    } else {
      ASSERT_TRUE(settings) << c.value << ": " << settings.error();
      EXPECT_EQ(settings->service.logLevel, *c.level) << c.value;
    }
  }
}

TEST(ReadSettings, HstsMaxAgeOnlyADecimalNumberOfSeconds) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> age;  // when accepted
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {"31536000", 31536000, true},
      {"0", 0, true},
      {"9999999999", 9999999999, true},
      {"99999999999", {}, false},
      {"-1", {}, false},
      {"+5", {}, false},
      {" 60", {}, false},
      {"60 ", {}, false},
      {"1y", {}, false},
      {"max-age=60", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto settings = readSettings(environmentOf({{"HSTS_MAX_AGE", c.value}}));
    ASSERT_EQ(settings.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(settings->service.hstsMaxAge, c.age);
    } else {
      EXPECT_EQ(settings.error(), "HSTS_MAX_AGE: \"" + c.value + "\" is not a number of seconds");
    }
  }
}

// Each checked variable's refusal names the variable and quotes the value at fault, in the words the start
// logs before it stops.
TEST(ReadSettings, AMalformedValueGivesAMessageNamingTheVariable) {
  struct Case {
    Variables variables;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"TRUSTED_PROXIES", "10.0.0.0/99"}},
       "TRUSTED_PROXIES: \"10.0.0.0/99\" is neither an IP address nor a CIDR range"},
      {{{"TRUSTED_PROXIES", "127.0.0.1, localhost"}},
       "TRUSTED_PROXIES: \"localhost\" is neither an IP address nor a CIDR range"},
      {{{"TELEGRAM_API_URL", "api.telegram.org"}},
       "TELEGRAM_API_URL: \"api.telegram.org\" is not an http or https address without user, query or "
       "fragment"},
      {{{"TELEGRAM_API_URL", "https://user:pw@api.telegram.org"}},
       "TELEGRAM_API_URL: \"https://user:pw@api.telegram.org\" is not an http or https address without user, "
       "query or fragment"},
      {{{"COOLDOWN_STORE", "redis://x"}},
       "COOLDOWN_STORE: \"redis://x\" is not redis://[user:password@]host:port[/db] (the port is missing)"},
      {{{"COOLDOWN_STORE", " redis://10.0.0.5:6379"}},
       "COOLDOWN_STORE: \" redis://10.0.0.5:6379\" is not redis://[user:password@]host:port[/db] (the scheme "
       "is neither redis:// nor rediss://)"},
      {{{"COOLDOWN_STORE", "redis://site:hunter2@10.0.0.5"}},
       "COOLDOWN_STORE: \"redis://site:***@10.0.0.5\" is not redis://[user:password@]host:port[/db] (the "
       "port "
       "is missing)"},
      {{{"HSTS_MAX_AGE", "1 year"}}, "HSTS_MAX_AGE: \"1 year\" is not a number of seconds"},
      {{{"CLIENT_ADDRESS_HEADER", "forwarded"}},
       "CLIENT_ADDRESS_HEADER: \"forwarded\" is neither x-forwarded-for nor x-real-ip"},
      {{{"COOLDOWN_IPV6_PREFIX", "47"}},
       "COOLDOWN_IPV6_PREFIX: \"47\" is not a prefix length from 48 to 128"},
      {{{"COOLDOWN_IPV6_PREFIX", "129"}},
       "COOLDOWN_IPV6_PREFIX: \"129\" is not a prefix length from 48 to 128"},
      {{{"COOLDOWN_IPV6_PREFIX", "/64"}},
       "COOLDOWN_IPV6_PREFIX: \"/64\" is not a prefix length from 48 to 128"},
      {{{"SHUTDOWN_TIMEOUT", "10s"}},
       "SHUTDOWN_TIMEOUT: \"10s\" is not a whole number of seconds from 0 to 3600"},
      {{{"ACCESS_LOG_ANONYMIZE", "yes"}}, "ACCESS_LOG_ANONYMIZE: \"yes\" is neither on nor off"},
      {{{"METRICS_ADDRESS", "127.0.0.1"}}, "METRICS_ADDRESS: \"127.0.0.1\" is not host:port"},
      {{{"METRICS_ADDRESS", "127.0.0.1:8080"}},
       "METRICS_ADDRESS: \"127.0.0.1:8080\" must name a port of its own, not PORT's"},
      {{{"METRICS_ADDRESS", ":0"}}, "METRICS_ADDRESS: \":0\" must name a port of its own, not PORT's"},
      {{{"TLS_CERT_FILE", "/etc/site/cert.pem"}},
       "TLS_KEY_FILE: not set, but TLS_CERT_FILE is: HTTPS needs both"},
      {{{"TLS_KEY_FILE", "/etc/site/key.pem"}},
       "TLS_CERT_FILE: not set, but TLS_KEY_FILE is: HTTPS needs both"},
      {{{"ACME_DIRECTORY", "http://ca.example/dir"}},
       "ACME_DIRECTORY: \"http://ca.example/dir\" is not an https address"},
      {{{"ACME_EMAIL", "owner"}}, "ACME_EMAIL: \"owner\" is not one e-mail address"},
      {{{"ACME_EMAIL", "a@x.nl, b@x.nl"}}, "ACME_EMAIL: \"a@x.nl, b@x.nl\" is not one e-mail address"},
      {{{"ACME_DIRECTORY", "https://ca.example/dir"}, {"DOMAIN", ""}, {"TLS_DOMAINS", ","}},
       "TLS_DOMAINS: names no host, and DOMAIN gives none: the certificate needs a name"},
  };
  for (const Case& c : cases) {
    auto settings = readSettings(environmentOf(c.variables));
    ASSERT_FALSE(settings) << c.message;
    EXPECT_EQ(settings.error(), c.message);
  }
}

// Only an order needs the names; without one, TLS_DOMAINS and DOMAIN are not checked as certificate names.
TEST(ReadSettings, CertificateNamesFromTlsDomainsElseDomain) {
  EXPECT_TRUE(settingsOf({{"TLS_DOMAINS", "*.example.nl"}}).acme.domains.empty());
  struct Case {
    Variables variables;
    std::vector<std::string> domains;  // empty: refused
  };
  using Names = std::vector<std::string>;
  const std::vector<Case> cases = {
      {{{"DOMAIN", "example.nl"}}, Names{"example.nl"}},
      {{{"DOMAIN", "example.nl"}, {"TLS_DOMAINS", "Example.NL, www.example.nl,,example.nl"}},
       Names{"example.nl", "www.example.nl"}},
      {{{"TLS_DOMAINS", "a-b.example.nl"}}, Names{"a-b.example.nl"}},
      {{{"TLS_DOMAINS", "*.example.nl"}}, {}},
      {{{"TLS_DOMAINS", "-a.example.nl"}}, {}},
      {{{"TLS_DOMAINS", "a-.example.nl"}}, {}},
      {{{"TLS_DOMAINS", "example..nl"}}, {}},
      {{{"TLS_DOMAINS", "example.nl:443"}}, {}},
      {{{"TLS_DOMAINS", std::string(64, 'a') + ".nl"}}, {}},
  };
  for (Case c : cases) {
    c.variables["ACME_DIRECTORY"] = "https://ca.example/dir";
    auto settings = readSettings(environmentOf(c.variables));
    if (c.domains.empty()) {
      ASSERT_FALSE(settings);
      EXPECT_TRUE(settings.error().starts_with("TLS_DOMAINS: ")) << settings.error();
    } else {
      ASSERT_TRUE(settings) << settings.error();
      EXPECT_EQ(settings->acme.domains, c.domains);
    }
  }
}

TEST(ReadSettings, CertDirFromCertDirElseSystemdsStateDirectory) {
  EXPECT_EQ(settingsOf({}).acme.certDir, "./certs");
  EXPECT_EQ(settingsOf({{"STATE_DIRECTORY", "/var/lib/site:/var/lib/other"}}).acme.certDir, "/var/lib/site");
  EXPECT_EQ(settingsOf({{"STATE_DIRECTORY", "/var/lib/site"}, {"CERT_DIR", "/srv/certs"}}).acme.certDir,
            "/srv/certs");
}

// Certificate files given by hand win: nothing is ordered, and the start says so.
TEST(ReadSettings, AcmeOnlyWithoutCertificateFiles) {
  Settings acme = settingsOf({{"ACME_DIRECTORY", "https://ca.example/dir"}, {"DOMAIN", "example.nl"}});
  EXPECT_TRUE(acme.acme.enabled());
  Settings both = settingsOf({{"ACME_DIRECTORY", "https://ca.example/dir"},
                              {"TLS_CERT_FILE", "/c.pem"},
                              {"TLS_KEY_FILE", "/k.pem"}});
  EXPECT_FALSE(both.acme.enabled());
  EXPECT_TRUE(both.tls.enabled());
  EXPECT_NE(std::find_if(both.warnings.begin(), both.warnings.end(),
                         [](const std::string& w) { return w.starts_with("ACME_DIRECTORY is set"); }),
            both.warnings.end());
}

TEST(ReadSettings, Ipv6PrefixFrom48To128) {
  for (unsigned bits : {48u, 64u, 100u, 128u})
    EXPECT_EQ(settingsOf({{"COOLDOWN_IPV6_PREFIX", std::to_string(bits)}}).contact.cooldownIpv6Prefix, bits);
}

// A value that is well-formed but loses messages or breaks addresses is named in one line for the start's
// log; a sound set-up gives none.
TEST(ReadSettings, WarnsAboutPlainSlips) {
  const Variables chat = {{"TELEGRAM_BOT_TOKEN", "123:abc"}, {"TELEGRAM_CHAT_ID", "-100"}};
  auto with = [&chat](Variables more) {
    Variables all = chat;
    for (auto& [name, value] : more) all[name] = value;
    return all;
  };
  struct Case {
    std::string name;
    Variables variables;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"sound set-up", chat, {}},
      {"no chat at all", {}, {"contact form: no chat configured, submissions are accepted and not sent"}},
      {"token alone",
       {{"TELEGRAM_BOT_TOKEN", "123:abc"}},
       {"contact form: no chat configured (TELEGRAM_CHAT_ID is not set), submissions are accepted and not "
        "sent"}},
      {"chat id alone",
       {{"TELEGRAM_CHAT_ID", "-100"}},
       {"contact form: no chat configured (TELEGRAM_BOT_TOKEN is not set), submissions are accepted and not "
        "sent"}},
      {"token with a space",
       with({{"TELEGRAM_BOT_TOKEN", "123:abc def"}}),
       {"contact form: TELEGRAM_BOT_TOKEN holds a character that can't go into a request address (such as a "
        "space, \"/\", \"?\" or a line break), every submission will fail to send"}},
      {"domain with a scheme and slash",
       with({{"DOMAIN", "https://example.nl/"}}),
       {"DOMAIN: \"https://example.nl/\" holds a scheme, a slash or a port; give the bare host name, such as "
        "example.nl"}},
      {"domain with a port",
       with({{"DOMAIN", "example.nl:8443"}}),
       {"DOMAIN: \"example.nl:8443\" holds a scheme, a slash or a port; give the bare host name, such as "
        "example.nl"}},
      {"every IPv4 address trusted",
       with({{"TRUSTED_PROXIES", "0.0.0.0/0"}}),
       {"TRUSTED_PROXIES: \"0.0.0.0/0\" trusts every address, so any visitor can name its own address and "
        "escape the contact form's cooldown"}},
      {"every IPv6 address trusted",
       with({{"TRUSTED_PROXIES", "127.0.0.1,::/0"}}),
       {"TRUSTED_PROXIES: \"127.0.0.1,::/0\" trusts every address, so any visitor can name its own address "
        "and "
        "escape the contact form's cooldown"}},
      {"a list of nothing",
       with({{"TRUSTED_PROXIES", ","}}),
       {"TRUSTED_PROXIES: \",\" holds no address, so no proxy is trusted; write none if that is meant"}},
      {"none is meant", with({{"TRUSTED_PROXIES", "none"}}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(settingsOf(c.variables).warnings, c.warnings) << c.name;
}

}  // namespace
