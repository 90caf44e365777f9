#pragma once
// The site's settings, read once at start from the environment.

#include <string>
#include <string_view>

// The value of the environment variable `key` when it is set and not empty, else `defaultValue`.
// The value is used as it is: not trimmed, not checked.
std::string getEnv(std::string_view key, std::string_view defaultValue);

struct Config {
  std::string CompanyName;
  std::string KVK;
  std::string Email;
  std::string Phone;
  std::string Street;
  std::string PostalCode;
  std::string Village;
  std::string Domain;
  std::string Port;              // the listening address: ":" and the PORT setting
  std::string TelegramBotToken;  // always empty: the contact settings hold the token
  std::string TelegramChatID;    // always empty: the contact settings hold the chat id
  std::string AboutName;
  std::string BirthDate;     // YYYY-MM-DD
  std::string SonBirthDate;  // YYYY-MM-DD
  std::string BTWID;         // the VAT identification number; empty when the business has none to show

  bool operator==(const Config&) const = default;
};

// The settings from the environment, each falling back to its default.
Config loadConfig();
