// Parses arbitrary bytes as a URL-encoded body followed by a query (split at the first line feed) and
// compares the outcome with a plain reference parser that decodes every pair: the same error for a
// malformed text, else the same first value for each wanted name. Nothing may crash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "web/http/form.hpp"
#include "web/http/url_escape.hpp"

namespace {

using fuzz::check;

// Short names, so that random text hits them, and ones only an escape can spell.
constexpr std::array<std::string_view, 9> kWanted = {"a", "b", "ab", "a b", "", "name", "%", "a=b", "a&b"};

struct Reference {
  std::map<std::string, std::string, std::less<>> first;
  std::optional<std::string> error;
};

// Every pair decoded, the first value of each wanted name kept, stopping at the first malformed pair.
void referenceParse(std::string_view text, Reference& out) {
  while (!out.error && !text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      out.error = "invalid semicolon separator in query";
      return;
    }
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    auto name = web::percentDecode(pair.substr(0, equals), web::PlusSign::space);
    if (!name) {
      out.error = name.error();
      return;
    }
    auto value =
        web::percentDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                           web::PlusSign::space);
    if (!value) {
      out.error = value.error();
      return;
    }
    for (std::string_view wanted : kWanted)
      if (*name == wanted && !out.first.contains(*name)) out.first.emplace(*name, *value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t newline = input.find('\n');
  const std::string_view body = input.substr(0, newline);
  const std::string_view query =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  web::FormValues values(kWanted);
  auto added = values.addUrlEncoded(body);
  if (added) added = values.addUrlEncoded(query);

  Reference reference;
  referenceParse(body, reference);
  if (!reference.error) referenceParse(query, reference);

  check(added.has_value() == !reference.error.has_value());
  if (!added) {
    check(added.error() == *reference.error);
    return 0;
  }
  for (std::string_view name : kWanted) {
    const auto it = reference.first.find(name);
    check(values.has(name) == (it != reference.first.end()));
    check(values.first(name) ==
          (it != reference.first.end() ? std::string_view(it->second) : std::string_view()));
  }
  check(!values.has("not asked for"));
  return 0;
}
