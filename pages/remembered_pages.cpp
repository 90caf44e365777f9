/*
 * Keeps a small table of rendered pages for each thread, with one slot per template name. A lookup
 * hits only when both the generation and the whole record match; otherwise the new rendering, if
 * it may be kept, overwrites that name's slot. Hits and stores stamp the slot from one counter per
 * thread, which decides the slot that gives way when none is free.
 */
#include "pages/remembered_pages.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace pages {

namespace {

struct ThreadPages {
  std::array<std::optional<RememberedPage>, kRememberedPagesPerThread> slots;
  std::uint64_t uses = 0;
};
thread_local ThreadPages threadPages;

std::optional<RememberedPage>* slotNamed(std::string_view templateName) {
  for (auto& slot : threadPages.slots)
    if (slot && slot->templateName == templateName) return &slot;
  return nullptr;
}

}  // namespace

const RememberedPage* findRememberedPage(std::uint64_t generation, std::string_view templateName,
                                         const PageData& data) {
  std::optional<RememberedPage>* slot = slotNamed(templateName);
  if (slot == nullptr) return nullptr;
  RememberedPage& page = **slot;
  // The generation goes first: after a reload, one number comparison spares comparing the records
  // field by field.
  if (page.generation != generation || !(page.data == data)) return nullptr;
  page.lastUse = ++threadPages.uses;
  return &page;
}

bool mayRememberPage(const PageData& data, std::size_t bodyBytes) {
  return data.FormData == ContactForm{} && bodyBytes <= kMaxRememberedPageBytes;
}

void rememberPage(std::uint64_t generation, std::string_view templateName, const PageData& data,
                  std::string_view contentType, std::shared_ptr<const std::string> body) {
  std::optional<RememberedPage>* slot = slotNamed(templateName);
  if (slot == nullptr) {
    auto& slots = threadPages.slots;
    // Adding 1 keeps a filled slot above the 0 of an empty one: last uses 5 and 9 beside an empty
    // slot rank as 6, 10 and 0.
    slot = &*std::min_element(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
      // An empty slot comes first, then the one used longest ago.
      return (a ? a->lastUse + 1 : 0) < (b ? b->lastUse + 1 : 0);
    });
  }
  // Assigned in place: strings that have room keep their storage.
  if (!*slot) slot->emplace();
  RememberedPage& page = **slot;
  page.generation = generation;
  page.templateName.assign(templateName);
  page.data = data;
  page.contentType.assign(contentType);
  page.body = std::move(body);
  page.lastUse = ++threadPages.uses;
}

}  // namespace pages
