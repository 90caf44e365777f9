// The contact settings: defaults, a relay address, and the errors that name the setting at fault.

#include <gtest/gtest.h>

#include <string>

#include "contact/settings.hpp"

namespace contact {
namespace {

TEST(ContactSettings, DefaultsAndErrors) {
  auto defaults = makeContactSettings({});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->telegramApiUrl, "https://api.telegram.org");
  for (const char* peer :
       {"127.0.0.1", "::1", "10.2.3.4", "172.16.0.1", "172.31.255.255", "192.168.9.9", "fc00::1", "fdff::1"})
    EXPECT_TRUE(defaults->trustedProxies.trusts(peer)) << peer;
  for (const char* peer : {"8.8.8.8", "172.15.0.1", "2001:db8::1", "fe00::1", "::2"})
    EXPECT_FALSE(defaults->trustedProxies.trusts(peer)) << peer;

  auto relay = makeContactSettings({"10.0.0.1", "http://127.0.0.1:9000/relay", "123:abc", "-100"});
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(relay->telegramApiUrl, "http://127.0.0.1:9000/relay");
  // A given list replaces the defaults instead of adding to them, so loopback is no longer
  // trusted.
  EXPECT_FALSE(relay->trustedProxies.trusts("127.0.0.1"));
  EXPECT_EQ(relay->telegramBotToken, "123:abc");
  EXPECT_EQ(relay->telegramChatId, "-100");
  EXPECT_EQ(defaults->telegramBotToken, "");

  auto badProxies = makeContactSettings({"10.0.0.0/99", "", "", ""});
  ASSERT_FALSE(badProxies);
  // The error quotes the entry itself; a prefix of 99 exceeds the 32 bits of an IPv4 address.
  EXPECT_NE(badProxies.error().find("\"10.0.0.0/99\""), std::string::npos) << badProxies.error();

  // An address without a scheme is refused.
  auto badUrl = makeContactSettings({"", "api.telegram.org", "", ""});
  ASSERT_FALSE(badUrl);
  EXPECT_NE(badUrl.error().find("TELEGRAM_API_URL"), std::string::npos) << badUrl.error();
}

}  // namespace
}  // namespace contact
