#include "pages/phone_dial.hpp"

namespace pages {

namespace {

constexpr std::string_view kDutchCountryCode = "31";

}  // namespace

std::string dialNumber(std::string_view phone) {
  // "(0)" is the trunk prefix written beside an international number; it is never dialled with it.
  std::string written(phone);
  for (auto at = written.find("(0)"); at != std::string::npos; at = written.find("(0)")) written.erase(at, 3);
  const std::size_t first = written.find_first_not_of(" \t");
  const bool international = first != std::string::npos && written[first] == '+';
  std::string digits;
  for (char c : written)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty()) return "";
  std::string_view rest = digits;
  std::string dial;
  if (international) {
    dial = "+";
  } else if (rest.starts_with("00")) {
    dial = "+";
    rest.remove_prefix(2);
  } else if (rest.starts_with("0")) {
    dial = "+";
    dial.append(kDutchCountryCode);
    rest.remove_prefix(1);
  }  // else no prefix tells the country: dialled as written
  dial.append(rest);
  return dial;
}

}  // namespace pages
