/*
 * Keeps header fields in one vector and finds them by a linear scan that ignores ASCII case. The
 * views that get and all return point into the stored strings, so a later change to the fields can
 * leave them dangling.
 */
#include "web/http/headers.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace web {

namespace {

constexpr std::size_t kUsualFieldCount = 8;

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  // Differing lengths are settled here, which also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (base::ascii::lower(a[i]) != base::ascii::lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
  for (const auto& f : fields_)
    if (equalsIgnoreCase(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& f : fields_)
    if (equalsIgnoreCase(f.name, name)) values.emplace_back(f.value);
  return values;
}

// The new field goes to the end, not to the old one's place. `value` must not view a field removed
// here, since remove runs before add copies it.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Room for the fields most messages have at once, rather than growing through 1, 2, 4 and 8.
  if (fields_.capacity() == 0) fields_.reserve(kUsualFieldCount);
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

}  // namespace web
