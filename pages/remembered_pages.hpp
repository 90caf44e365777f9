#pragma once
// What each thread last rendered for each page: the set's generation, the record, and the answer's content
// type and bytes. A rendering depends on nothing but the template set, the page's name and the record (the
// template language has no clock, randomness, environment or file access, and every function of it gives the
// same result for the same arguments), so an equal record on the same set gives these bytes again without
// rendering. Thread-local, so neither looking up nor remembering takes a lock or writes anything shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pages/page_data.hpp"

namespace pages {

// Pages a thread keeps at once (the site has a handful); the page used longest ago gives way to a new one.
inline constexpr std::size_t kRememberedPagesPerThread = 8;
// A page larger than this is rendered every time rather than kept by every thread (the site's are ~10 KB);
// with the count above, a thread keeps at most half a megabyte of pages.
inline constexpr std::size_t kMaxRememberedPageBytes = 64 * 1024;

struct RememberedPage {
  std::uint64_t generation = 0;  // of the template set it was rendered with
  std::string templateName;
  PageData data;
  std::string contentType;
  std::shared_ptr<const std::string> body;  // shared with the answers that send it
  std::uint64_t lastUse = 0;                // this thread's count of lookups at the last hit or store
};

// This thread's rendering of `templateName` with a record equal to `data` on the set of `generation`, or
// null. The pointer holds until this thread next remembers a page.
const RememberedPage* findRememberedPage(std::uint64_t generation, std::string_view templateName,
                                         const PageData& data);

// Whether a rendering of `data` into `bodyBytes` bytes may be kept: not when the record carries what a
// visitor typed (a contact form), so that memory holds no visitor's words after their answer, nor when the
// body is over kMaxRememberedPageBytes.
bool mayRememberPage(const PageData& data, std::size_t bodyBytes);

// Keeps the rendering (one that mayRememberPage allows) for this thread, in place of what it kept for
// `templateName`.
void rememberPage(std::uint64_t generation, std::string_view templateName, const PageData& data,
                  std::string_view contentType, std::shared_ptr<const std::string> body);

}  // namespace pages
