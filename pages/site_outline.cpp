/*
 * Builds one navigation chain per page in advance, plus an unmarked one, so that a request only
 * searches for its key and takes the chain at the same index.
 */
#include "pages/site_outline.hpp"

#include <utility>

namespace pages {

namespace {

std::vector<NavLink> chainMarking(const std::vector<PageEntry>& pages, std::string_view currentKey) {
  std::vector<NavLink> links;
  for (const PageEntry& page : pages)
    if (!page.NavLabel.empty()) links.push_back({page.Path, page.NavLabel, page.Key == currentKey, nullptr});
  // Written as i + 1 < size because size() - 1 would wrap around when no page has a label.
  for (std::size_t i = 0; i + 1 < links.size(); ++i) links[i].Next = &links[i + 1];
  return links;
}

}  // namespace

SiteOutline::SiteOutline(std::vector<PageEntry> pages) : pages_(std::move(pages)) {
  chains_.reserve(pages_.size() + 1);
  // Moving a vector keeps its elements where they are, so the Next pointers survive the push_back.
  for (const PageEntry& page : pages_) chains_.push_back(chainMarking(pages_, page.Key));
  chains_.push_back(chainMarking(pages_, {}));
}

const PageEntry* SiteOutline::find(std::string_view key) const {
  for (const PageEntry& page : pages_)
    if (page.Key == key) return &page;
  return nullptr;
}

SiteOutline::Place SiteOutline::placeOf(std::string_view key) const {
  std::size_t at = 0;
  while (at < pages_.size() && pages_[at].Key != key) ++at;
  // An unknown key leaves `at` at pages_.size(), the index of the unmarked chain.
  const std::vector<NavLink>& links = chains_[at];
  const NavLink* first = links.empty() ? nullptr : &links.front();
  if (at == pages_.size()) return {{}, first};
  std::string_view path = pages_[at].Path;
  // "/over-mij" becomes "over-mij" and "/" becomes "".
  if (path.starts_with('/')) path.remove_prefix(1);
  return {path, first};
}

}  // namespace pages
