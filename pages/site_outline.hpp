#pragma once
// The site's pages as the page records know them: each page's key, address, template and title, and the main
// navigation as each page shows it. The shell builds it once from its table of pages (site_pages.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "pages/page_data.hpp"

namespace pages {

// One page of the site.
struct PageEntry {
  std::string Key;       // the record's CurrentPage
  std::string Path;      // its address on the site
  std::string Template;  // the template that renders it
  std::string Title;     // the record's Title, complete
  std::string NavLabel;  // its link's text in the main navigation; empty when it has no link there
};

// Immutable once built; the links it hands out live as long as it does (a move keeps them where they are).
class SiteOutline {
 public:
  SiteOutline() : SiteOutline(std::vector<PageEntry>{}) {}
  // The navigation links the pages with a NavLabel, in the order given.
  explicit SiteOutline(std::vector<PageEntry> pages);
  SiteOutline(SiteOutline&&) = default;
  SiteOutline& operator=(SiteOutline&&) = default;
  SiteOutline(const SiteOutline&) = delete;
  SiteOutline& operator=(const SiteOutline&) = delete;

  // The pages, in the order given.
  const std::vector<PageEntry>& pages() const { return pages_; }
  // The page whose Key is `key`, or null.
  const PageEntry* find(std::string_view key) const;
  // The first link of the navigation as the page `key` shows it, its own link marked current (none marked
  // for a key of no page); null when no page has a link.
  const NavLink* navFor(std::string_view key) const { return placeOf(key).Nav; }

  // What the record of the page `key` carries of the outline: its path after the root's "/" ("" for a key
  // of no page) and navFor(key). One lookup, as every request makes it.
  struct Place {
    std::string_view CanonicalPath;
    const NavLink* Nav;
  };
  Place placeOf(std::string_view key) const;

 private:
  std::vector<PageEntry> pages_;
  // One chain per page, in the order of pages_, then one with no link marked. Each chain's vector is filled
  // before its links point at each other, and never grows afterwards.
  std::vector<std::vector<NavLink>> chains_;
};

}  // namespace pages
