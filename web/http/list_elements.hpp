#pragma once
// The elements of a comma-separated list field (RFC 9110 §5.6.1), walked over every line of the field: the
// lines of one name are one list, as if joined with commas (§5.3). Each element is trimmed of spaces and
// tabs; empty elements ("a, , b") are skipped. The one walker for every list the server reads.

#include <cstddef>
#include <optional>
#include <string_view>

#include "web/http/headers.hpp"

namespace web {

// Whether a comma between double quotes separates elements.
enum class QuotedCommas {
  split,  // it does: tokens and numbers, where a quote has no business (framing fields split as proxies do)
  kept,   // it doesn't: an entity tag's opaque part may hold one; a backslash is a byte like others, as
          // there; a quote left open runs to the end of its line
};

class ListElements {
 public:
  // The elements of the one field value `value`.
  explicit ListElements(std::string_view value, QuotedCommas quoted = QuotedCommas::split) noexcept
      : rest_(value), quoted_(quoted) {}
  // The elements of every field of `headers` named `name` (compared ignoring case), in order. `headers` must
  // outlive the walk and not change during it.
  ListElements(const Headers& headers, std::string_view name,
               QuotedCommas quoted = QuotedCommas::split) noexcept
      : headers_(&headers), name_(name), quoted_(quoted) {}

  // The next element, or nothing once the list is done.
  std::optional<std::string_view> next() noexcept;

 private:
  // Moves to the next line of the field; false when there is none.
  bool nextLine() noexcept;
  // Where the element at the start of `rest_` ends: its comma, or npos.
  std::size_t elementEnd() const noexcept;

  const Headers* headers_ = nullptr;
  std::string_view name_;
  std::size_t nextField_ = 0;
  std::string_view rest_;
  QuotedCommas quoted_;
};

// Whether any line of the field `name` of `headers` holds an element.
bool hasListElements(const Headers& headers, std::string_view name) noexcept;

}  // namespace web
