/*
 * Checks how settings come out of environment variables, through getEnv with its fallback and
 * loadConfig, which fills a Config. The environment is shared by the whole process, so the fixture
 * unsets the variables before and after each test. A test sets its variables first and calls the
 * reader afterwards.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A variable that loadConfig starts to read belongs here too; otherwise a value from the
// surrounding shell could reach the test of the defaults.
const std::vector<std::string> kVariables = {
    "COMPANY_NAME",     "KVK",        "EMAIL",      "PHONE",          "STREET",
    "POSTAL_CODE",      "VILLAGE",    "DOMAIN",     "PORT",           "TELEGRAM_BOT_TOKEN",
    "TELEGRAM_CHAT_ID", "ABOUT_NAME", "BIRTH_DATE", "SON_BIRTH_DATE", "BTW_ID"};

// Clears every setting before a test and restores nothing: each test sets what it needs.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& v : kVariables) unsetenv(v.c_str());
    unsetenv("SITE_TEST_VARIABLE");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, GetEnvTreatsEmptyAsUnsetAndKeepsOtherValuesUnchanged) {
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
      // setenv takes no null pointer, and the variable may still hold the previous case's value.
      unsetenv("SITE_TEST_VARIABLE");
    }
    EXPECT_EQ(getEnv("SITE_TEST_VARIABLE", "fallback"), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  Config c = loadConfig();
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
  // The size assertion above keeps these indexes in range. The cast matters because isdigit and
  // isupper are undefined for negative char values.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c.PostalCode[i])));
  EXPECT_EQ(c.PostalCode[4], ' ');
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c.PostalCode[5])));
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c.PostalCode[6])));
  for (const auto* date : {&c.BirthDate, &c.SonBirthDate}) {
    ASSERT_EQ(date->size(), 10u);
    EXPECT_EQ((*date)[4], '-');
    EXPECT_EQ((*date)[7], '-');
  }
}

TEST_F(ConfigTest, EveryVariableFillsItsField) {
  // Each value contains its own variable's name, so two swapped fields are noticed: KVK has to
  // read "value of KVK".
  for (const auto& v : kVariables) setenv(v.c_str(), ("value of " + v).c_str(), 1);
  Config c = loadConfig();
  const std::vector<std::pair<std::string, std::string>> fields = {
      {c.CompanyName, "COMPANY_NAME"},
      {c.KVK, "KVK"},
      {c.Email, "EMAIL"},
      {c.Phone, "PHONE"},
      {c.Street, "STREET"},
      {c.PostalCode, "POSTAL_CODE"},
      {c.Village, "VILLAGE"},
      {c.Domain, "DOMAIN"},
      {c.AboutName, "ABOUT_NAME"},
      {c.BirthDate, "BIRTH_DATE"},
      {c.SonBirthDate, "SON_BIRTH_DATE"},
      {c.BTWID, "BTW_ID"},
  };
  for (const auto& [value, variable] : fields) EXPECT_EQ(value, "value of " + variable);
  // The chat settings are the contact page's own: the record every template sees never holds them.
  EXPECT_EQ(c.TelegramBotToken, "");
  EXPECT_EQ(c.TelegramChatID, "");
  EXPECT_EQ(c.Port, ":value of PORT");
}

TEST_F(ConfigTest, PortIsTheVariablePrefixedWithAColon) {
  struct Case {
    const char* port;
    std::string expected;
  };
  for (const Case& c :
       std::vector<Case>{{"9000", ":9000"}, {"", ":8080"}, {"127.0.0.1:9000", ":127.0.0.1:9000"}}) {
    setenv("PORT", c.port, 1);
    EXPECT_EQ(loadConfig().Port, c.expected) << c.port;
  }
}

}  // namespace
