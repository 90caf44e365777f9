#pragma once
// The site's settings that its pages show, and the listening address; read at start with every other setting
// (settings.hpp).

#include <string>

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
  std::string TelegramBotToken;  // always empty: the chat notifier's own settings hold the token
  std::string TelegramChatID;    // always empty: the chat notifier's own settings hold the chat id
  std::string AboutName;
  std::string BirthDate;     // YYYY-MM-DD
  std::string SonBirthDate;  // YYYY-MM-DD
  std::string BTWID;         // the VAT identification number; empty when the business has none to show

  bool operator==(const Config&) const = default;
};
