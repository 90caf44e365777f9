#include "tmpl/template_set.hpp"

namespace tmpl {

// Placeholder until the parser and the analysis land.
struct SetState {};

TemplateSet::TemplateSet(std::unique_ptr<SetState> state) : state_(std::move(state)) {}
TemplateSet::~TemplateSet() = default;

std::optional<Error> TemplateSet::execute(std::string_view, const Value&, std::string&) const {
  return Error{Error::Exec, "template: not implemented yet"};
}

bool TemplateSet::has(std::string_view) const { return false; }

std::size_t TemplateSet::analysisCount() const { return 0; }

std::expected<std::shared_ptr<const TemplateSet>, Error> parseGlob(std::string_view) {
  return std::unexpected(Error{Error::Parse, "template: not implemented yet"});
}

std::expected<std::shared_ptr<const TemplateSet>, Error> parseSources(
    std::vector<std::pair<std::string, std::string>>) {
  return std::unexpected(Error{Error::Parse, "template: not implemented yet"});
}

}  // namespace tmpl
