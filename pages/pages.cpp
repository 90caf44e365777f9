#include "pages/pages.hpp"

#include <utility>

#include "base/logger.hpp"
#include "pages/age.hpp"
#include "pages/phone_dial.hpp"
#include "pages/remembered_pages.hpp"
#include "web/http/sniff.hpp"

namespace pages {

namespace {

// Room for a whole page up front, so rendering doesn't grow the buffer step by step.
constexpr std::size_t kPageBufferBytes = 16 * 1024;

// The age for a configured birth date, or 0 when it isn't a valid YYYY-MM-DD date.
std::int64_t ageFromSetting(std::string_view birthDate, CalendarDate today) {
  auto birth = parseDate(birthDate);
  return birth ? ageInYears(*birth, today) : 0;
}

// Generations are counted across every Pages, so that a thread's cache never takes a set of one Pages for
// another's (a new Pages may live where a destroyed one did).
std::atomic<std::uint64_t> nextGeneration{1};

// Each thread's last set. It keeps that set alive until the thread renders with a newer one, so an old set
// is freed lazily, by the last thread to move on.
struct TemplateCache {
  std::uint64_t generation = 0;
  std::shared_ptr<const tmpl::TemplateSet> templates;
};
thread_local TemplateCache templateCache;

}  // namespace

Pages::Pages(const Config& config, std::shared_ptr<const tmpl::TemplateSet> templates, Clock now,
             SiteOutline site)
    : config_(config),
      phoneDial_(dialNumber(config_.Phone)),
      site_(std::move(site)),
      templates_(std::move(templates)),
      generation_(nextGeneration.fetch_add(1)),
      now_(std::move(now)) {}

std::shared_ptr<const tmpl::TemplateSet> Pages::templates() const {
  std::lock_guard lock(templatesMutex_);
  return templates_;
}

void Pages::replaceTemplates(std::shared_ptr<const tmpl::TemplateSet> templates) {
  {
    std::lock_guard lock(templatesMutex_);
    templates_.swap(templates);
    generation_.store(nextGeneration.fetch_add(1), std::memory_order_release);
  }
  // The old set (now in `templates`) is freed here if no thread's cache holds it.
}

Pages::CurrentTemplates Pages::currentTemplates() const {
  std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (templateCache.generation != generation) {
    std::lock_guard lock(templatesMutex_);
    templateCache.templates = templates_;
    templateCache.generation = generation_.load(std::memory_order_relaxed);
  }
  return {*templateCache.templates, templateCache.generation};
}

std::chrono::system_clock::time_point Pages::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

PageData Pages::createPageData(std::string title, std::string currentPage) const {
  PageData data;
  data.config = config_;
  data.Title = std::move(title);
  data.CurrentPage = std::move(currentPage);
  data.CurrentYear = localDate(now()).Year;
  const SiteOutline::Place place = site_.placeOf(data.CurrentPage);
  data.CanonicalPath = place.CanonicalPath;
  data.PhoneDial = phoneDial_;
  data.Nav = place.Nav;
  return data;
}

web::Response Pages::renderTemplate(std::string_view templateName, const PageData& data) const {
  const CurrentTemplates current = currentTemplates();
  web::Response response;
  response.status = 200;
  if (const RememberedPage* known = findRememberedPage(current.generation, templateName, data)) {
    response.headers.set("Content-Type", known->contentType);
    response.sharedBody = known->body;
    return response;
  }
  renders_.fetch_add(1, std::memory_order_relaxed);
  std::string page;
  page.reserve(kPageBufferBytes);
  if (auto error = current.set.execute(templateName, tmpl::record(data), page)) {
    base::log(base::LogLevel::Error, "Template execution error: " + error->message);
    return web::Response::text(500, "Internal Server Error");
  }
  const std::string_view contentType = web::sniffContentType(page);
  response.headers.set("Content-Type", contentType);
  if (!mayRememberPage(data, page.size())) {
    response.body = std::move(page);
    return response;
  }
  page.shrink_to_fit();  // kept for a while: without the spare room of the render buffer
  response.sharedBody = std::make_shared<const std::string>(std::move(page));
  rememberPage(current.generation, templateName, data, contentType, response.sharedBody);
  return response;
}

web::Response Pages::plainPage(const PageEntry& page) const {
  return renderTemplate(page.Template, createPageData(page.Title, page.Key));
}

web::Response Pages::aboutPage(const PageEntry& page) const {
  PageData data = createPageData(page.Title, page.Key);
  data.AboutName = config_.AboutName;
  CalendarDate today = localDate(now());
  data.AgeYears = ageFromSetting(config_.BirthDate, today);
  data.SonAgeYears = ageFromSetting(config_.SonBirthDate, today);
  return renderTemplate(page.Template, data);
}

}  // namespace pages
