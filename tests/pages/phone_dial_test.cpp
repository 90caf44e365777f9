// The number a tel: link dials, from the phone number as the settings write it for people.
#include "pages/phone_dial.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DialCase {
  std::string written;
  std::string dialled;
};

TEST(DialNumber, KeepsTheDigitsInInternationalForm) {
  const DialCase cases[] = {
      {"+31 6 12345678", "+31612345678"},
      {"06 41 27 83 90", "+31641278390"},  // a Dutch trunk prefix becomes the country code
      {"06-41278390", "+31641278390"},
      {"(0570) 12 34 56", "+31570123456"},
      {"0031 570 123456", "+31570123456"},     // "00" is the international prefix
      {"+31 (0)6 4127 8390", "+31641278390"},  // the "(0)" written beside a country code is not dialled
      {"+49 30.1234.5678", "+493012345678"},
      {"  +31 6 1", "+3161"},
      {"12345", "12345"},  // no prefix to tell the country by: as written
      {"", ""},
      {"bel mij", ""},
  };
  for (const DialCase& c : cases) EXPECT_EQ(pages::dialNumber(c.written), c.dialled) << c.written;
}

}  // namespace
