// The contact form's field limits: how characters are counted, and that the page's maxlength says the same.

#include "contact/field_limits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace contact {
namespace {

TEST(FormCharacters, CountsAsTheBrowserDoesAtMost) {
  struct Case {
    std::string name;
    std::string value;
    std::size_t characters;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ASCII", "Jan", 3},
      {"two-byte letters", "\xC3\xA9\xC3\xA9", 2},
      {"an emoji", "\xF0\x9F\x94\x94", 1},
      {"CR LF is one line break", "a\r\nb", 3},
      {"a lone CR and a lone LF each count", "a\rb\n", 4},
      {"a stray continuation byte counts", "\x80\x80", 2},
      {"a lead byte without its continuation",
       "\xC3"
       "a",
       2},
      {"a cut sequence at the end", "a\xF0\x9F", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(formCharacters(c.value), c.characters) << c.name;
}

TEST(FieldLimits, FirstFieldOverItsLimit) {
  ContactForm form{std::string(200, 'a'), std::string(320, 'b'), "", "", "", std::string(10'000, 'c')};
  EXPECT_FALSE(firstFieldOverLimit(form));
  form.Service = std::string(201, 's');
  ASSERT_TRUE(firstFieldOverLimit(form));
  EXPECT_EQ(firstFieldOverLimit(form)->field, "service");
}

// The body bound follows the fields: every field at its limit in the widest encoding fits, and the bound
// stays in the hundreds of kilobytes, far below the general form limit.
TEST(FieldLimits, BodyBoundFitsTheWidestFullForm) {
  std::size_t widest = 0;
  for (const FieldLimit& limit : kFieldLimits) widest += limit.field.size() + 2 + limit.characters * 12;
  EXPECT_GE(kMaxContactBodyBytes, widest);
  EXPECT_LE(kMaxContactBodyBytes, 256u * 1024);
}

// Each field's maxlength in the shipped page is its limit here, so the page never lets a visitor type more
// than the server takes.
TEST(FieldLimits, ThePageMaxlengthsAreTheLimits) {
  const char* root = std::getenv("SITE_SOURCE_DIR");
  std::ifstream file(std::string(root && *root ? root : "../..") + "/templates/contact.html");
  ASSERT_TRUE(file) << "templates/contact.html not found";
  std::stringstream text;
  text << file.rdbuf();
  const std::string page = text.str();
  for (const FieldLimit& limit : kFieldLimits) {
    if (limit.field == "service") continue;  // a choice from a list: nothing to type
    const std::regex element("<(input|textarea)[^>]*name=\"" + std::string(limit.field) + "\"[^>]*>");
    std::size_t found = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), element); it != std::sregex_iterator();
         ++it) {
      ++found;
      EXPECT_NE(it->str().find("maxlength=\"" + std::to_string(limit.characters) + "\""), std::string::npos)
          << it->str();
    }
    EXPECT_GT(found, 0u) << limit.field;
  }
}

}  // namespace
}  // namespace contact
