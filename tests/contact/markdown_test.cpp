// Markdown escaping of visitor text for the chat message.
#include "contact/markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace contact {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(EscapeMarkdown, EscapesTheEighteenCharactersAndNothingElse) {
  const std::vector<TextCase> cases = {
      {"", "N/A"},
      {"Jan", "Jan"},
      {"jan_de.vries", "jan\\_de\\.vries"},
      {"*_`[]()~>#+-=|{}.!", "\\*\\_\\`\\[\\]\\(\\)\\~\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!"},
      {"a\\b", "a\\b"},  // the backslash itself is not escaped
      {"<b>&\"'/:;?@$%^,", "<b\\>&\"'/:;?@$%^,"},
      {"café – ë", "café – ë"},  // multi-byte characters are never touched
      {" ", " "},                // only an empty text is "not given"
      {"regel 1\nregel 2", "regel 1\nregel 2"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(escapeMarkdown(c.input), c.expected) << "input: " << c.input;
}

}  // namespace
}  // namespace contact
