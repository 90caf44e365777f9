/*
 * Fills the settings record from environment variables, each with a built-in default. A variable
 * set to nothing counts as unset.
 */
#include "config.hpp"

#include <cstdlib>

std::string getEnv(std::string_view key, std::string_view defaultValue) {
  // The key is copied because getenv needs a terminated string, which a view does not promise.
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(defaultValue);
  return value;
}

Config loadConfig() {
  Config c;
  c.CompanyName = getEnv("COMPANY_NAME", "Tarnwickholt IT");
  c.KVK = getEnv("KVK", "12345678");
  c.Email = getEnv("EMAIL", "info@tarnwickholt.nl");
  c.Phone = getEnv("PHONE", "+31 6 12345678");
  c.Street = getEnv("STREET", "Dorpsstraat 12");
  c.PostalCode = getEnv("POSTAL_CODE", "7411 AB");
  c.Village = getEnv("VILLAGE", "Deventer");
  c.Domain = getEnv("DOMAIN", "tarnwickholt.nl");
  c.Port = getEnv("PORT", "8080");
  // TelegramBotToken and TelegramChatID stay empty: the contact settings read them, so that no page has them.
  c.AboutName = getEnv("ABOUT_NAME", "Jan de Vries");
  c.BirthDate = getEnv("BIRTH_DATE", "1984-06-15");
  c.SonBirthDate = getEnv("SON_BIRTH_DATE", "2014-02-28");
  c.BTWID = getEnv("BTW_ID", "");
  // Added after the default is settled, so both "8080" from the environment and the fallback
  // become ":8080"; PORT itself must hold no colon.
  c.Port = ":" + c.Port;
  return c;
}
