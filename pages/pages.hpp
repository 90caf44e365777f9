#pragma once
// Page rendering, and the handlers of the pages that show the settings (the home page is one) and of the
// about page. Built once at start; afterwards only the template set may be replaced (a reload), so every
// operation may run on many threads at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config.hpp"
#include "pages/page_data.hpp"
#include "pages/site_outline.hpp"
#include "tmpl/template_set.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace pages {

// The wall clock; tests inject their own moment.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Pages {
 public:
  // Keeps a copy of `config`. `templates` must not be null. An empty `now` reads the system clock. `site`
  // gives each page's address and navigation.
  Pages(const Config& config, std::shared_ptr<const tmpl::TemplateSet> templates, Clock now = {},
        SiteOutline site = {});

  // A record with the settings (and their phone number to dial), `title`, `currentPage`, the current local
  // year, and the canonical path and
  // the navigation of the page whose key is `currentPage` (none for a key the outline doesn't know); all else
  // empty or zero. Reads the clock once. Thread-safe.
  PageData createPageData(std::string title, std::string currentPage) const;

  // The site's pages, as given at construction.
  const SiteOutline& site() const { return site_; }

  // The page `templateName` rendered with `data`: status 200 with the content type sniffed from the page, or,
  // when rendering fails anywhere, one "Template execution error: ..." log line and the plain 500 answer.
  // Only a complete page is ever sent. When this thread rendered the same page from the same set with an
  // equal record last time, those bytes are the answer, without rendering again (remembered_pages.hpp).
  // Thread-safe.
  web::Response renderTemplate(std::string_view templateName, const PageData& data) const;

  // Test hook: how many pages were rendered rather than answered from a thread's last rendering.
  // Thread-safe.
  std::size_t renderCount() const { return renders_.load(std::memory_order_relaxed); }

  // The set that renderings starting now use. Thread-safe.
  std::shared_ptr<const tmpl::TemplateSet> templates() const;

  // Makes `templates` (not null) the set of every rendering that starts afterwards; a rendering under way
  // finishes with the set it began with, which lives until then. Thread-safe.
  void replaceTemplates(std::shared_ptr<const tmpl::TemplateSet> templates);

  // A page that shows the settings only, as the home page does: its template rendered with its title.
  // Thread-safe.
  web::Response plainPage(const PageEntry& page) const;

  // The about page: its template rendered with the owner's name and the two ages. Thread-safe.
  web::Response aboutPage(const PageEntry& page) const;

 private:
  std::chrono::system_clock::time_point now() const;

  Config config_;
  std::string phoneDial_;  // the config's phone number as a tel: link dials it, worked out once
  SiteOutline site_;
  // The set in use and its generation, a number no other set of any Pages ever had. A rendering takes the set
  // from its thread's cache while the generation is unchanged, so the hot path writes nothing shared (a
  // lock or a reference count per page cost a tenth of the home page's throughput on four cores); the
  // mutex is held only to copy or swap the pointer. (libstdc++ 12's atomic<shared_ptr> would do without
  // it, but its load releases its lock with a relaxed store, which ThreadSanitizer reports as a race.)
  struct CurrentTemplates {
    const tmpl::TemplateSet& set;
    std::uint64_t generation;
  };
  CurrentTemplates currentTemplates() const;
  mutable std::mutex templatesMutex_;
  std::shared_ptr<const tmpl::TemplateSet> templates_;
  std::atomic<std::uint64_t> generation_;
  Clock now_;
  mutable std::atomic<std::size_t> renders_{0};
};

}  // namespace pages
