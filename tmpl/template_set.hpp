#pragma once
// A named set of parsed page templates with contextual auto-escaping. Parse once at start; the set is then
// immutable from the caller's view and may be executed from many threads at once.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/error.hpp"
#include "tmpl/value.hpp"

namespace tmpl {

struct SetState;

class TemplateSet {
 public:
  explicit TemplateSet(std::unique_ptr<SetState> state);
  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Appends the page `name` rendered with `data` to `out`, or gives the error (then `out` must be discarded
  // by the caller). The escaping of a page is worked out on its first execution and cached. Thread-safe.
  std::optional<Error> execute(std::string_view name, const Value& data, std::string& out) const;
  // Whether the set holds a template of that name. Thread-safe.
  bool has(std::string_view name) const;
  // Test hook: how many page analyses have run so far. Thread-safe.
  std::size_t analysisCount() const;

 private:
  std::unique_ptr<SetState> state_;
};

// Parses every file matching `pattern` (e.g. "templates/*.html") into one set, each file named by its base
// name. No match, an unreadable file or a parse error gives an Error naming the file and line.
std::expected<std::shared_ptr<const TemplateSet>, Error> parseGlob(std::string_view pattern);

// As parseGlob, from (file name, text) pairs; the base name of each file name names its template.
std::expected<std::shared_ptr<const TemplateSet>, Error> parseSources(
    std::vector<std::pair<std::string, std::string>> fileNameAndText);

}  // namespace tmpl
