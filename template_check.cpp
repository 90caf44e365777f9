#include "template_check.hpp"

#include <vector>

#include "contact/contact.hpp"
#include "site_pages.hpp"

namespace {

// Ages above zero, so that the parts of a page shown only then are rendered too.
constexpr std::int64_t kSampleAge = 42;
constexpr std::int64_t kSampleSonAge = 12;
// Room for a whole page, as a real rendering has.
constexpr std::size_t kCheckBufferBytes = 16 * 1024;

ContactForm sampleForm() {
  return {"Jan Jansen",      "jan@example.nl",  "+31 6 12345678",
          "Laptop uit 2016", "Hulp op afstand", "Mijn laptop is traag.\nKunt u helpen?"};
}

// Every record the page of `row` is rendered with in the check.
std::vector<PageData> samplesFor(const SitePage& row, const pages::PageEntry& page,
                                 const pages::Pages& pages) {
  PageData data = pages.createPageData(page.Title, page.Key);
  data.AboutName = data.config.AboutName;
  data.AgeYears = kSampleAge;
  data.SonAgeYears = kSampleSonAge;
  if (row.Handler == PageHandler::Contact) return contact::contactPageSamples(data, sampleForm());
  return {data};
}

}  // namespace

std::optional<tmpl::Error> checkTemplates(const tmpl::TemplateSet& set, const pages::Pages& pages) {
  std::string out;
  out.reserve(kCheckBufferBytes);
  for (const SitePage& row : kSitePages) {
    const pages::PageEntry* page = pages.site().find(row.Key);
    if (page == nullptr) continue;  // an outline of other pages (a test's): nothing of the table to check
    for (const PageData& sample : samplesFor(row, *page, pages)) {
      out.clear();
      if (auto error = set.execute(page->Template, tmpl::record(sample), out)) return error;
    }
  }
  return std::nullopt;
}

std::string locatedMessage(const tmpl::Error& error) {
  if (error.where.line == 0) return error.message;
  return error.where.file + ":" + std::to_string(error.where.line) + ":" +
         std::to_string(error.where.column) + ": " + error.message;
}
