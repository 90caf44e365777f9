#include "contact/message_parts.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "contact/markdown.hpp"

namespace contact {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The bytes of the UTF-8 sequence that `lead` starts (1 for a byte that starts none).
std::size_t sequenceLength(char lead) noexcept {
  auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

bool continuationByte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct UTextCloser {
  void operator()(UText* text) const noexcept { utext_close(text); }
};

// For each byte offset of `text` (and its end), whether a user-perceived character starts there, by ICU's
// rules for extended grapheme clusters. Should ICU fail to set up, every code point counts as one.
std::vector<bool> clusterStarts(std::string_view text) {
  std::vector<bool> starts(text.size() + 1, false);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && clusters) clusters->setText(utf8.get(), status);
  if (U_SUCCESS(status) && clusters) {
    // Over UTF-8 text the iterator's positions are byte offsets.
    for (std::int32_t at = clusters->first(); at != icu::BreakIterator::DONE; at = clusters->next())
      if (at >= 0 && static_cast<std::size_t>(at) <= text.size()) starts[static_cast<std::size_t>(at)] = true;
    return starts;
  }
  for (std::size_t at = 0; at <= text.size(); ++at)
    starts[at] = at == text.size() || !continuationByte(text[at]);
  return starts;
}

}  // namespace

std::vector<std::string> splitMessage(std::string_view text, std::size_t limit, std::size_t headerBytes) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  limit =
      std::max<std::size_t>(limit, 2);  // room for the widest unit: a character outside the BMP, an escape
  const std::vector<bool> starts = clusterStarts(text);
  // A space on its own: no combining mark after it, no prepended mark before it.
  auto loneSpace = [&](std::size_t at) { return text[at] == ' ' && starts[at] && starts[at + 1]; };

  std::size_t start = 0;
  while (start < text.size()) {
    // Walk units (an escape pair, or one character) until the next one would pass the limit, noting the
    // last place of each kind to cut at: before the unit at `at`.
    std::size_t at = start, units = 0;
    std::size_t lineBreak = kNone, space = kNone, cluster = kNone, anyCluster = kNone;
    while (at < text.size()) {
      std::size_t bytes = 1, width = 1;
      if (text[at] == '\\' && at + 1 < text.size() && isMarkdownSpecial(text[at + 1])) {
        bytes = 2;
        width = 2;
      } else if (std::size_t length = sequenceLength(text[at]); length > 1) {
        bytes = std::min(length, text.size() - at);
        width = length == 4 ? 2 : 1;  // a character beyond U+FFFF is a surrogate pair in UTF-16
      }
      if (units + width > limit) break;
      if (at > start && starts[at]) {
        anyCluster = at;
        if (at >= headerBytes) {
          cluster = at;
          if (text[at] == '\n') lineBreak = at;
          if (loneSpace(at)) space = at;
        }
      }
      units += width;
      at += bytes;
    }
    if (at == text.size()) {
      parts.emplace_back(text.substr(start));
      break;
    }
    std::size_t cut = kNone;  // the cut, before the byte there
    bool drop = true;         // the line break or space cut at goes with it
    if (at >= headerBytes && (text[at] == '\n' || loneSpace(at))) {
      cut = at;  // a break just past the limit makes the fullest part
    } else if (lineBreak != kNone && lineBreak - start > (at - start) / 2) {
      cut = lineBreak;
    } else if (space != kNone) {
      cut = space;
    } else if (lineBreak != kNone) {
      cut = lineBreak;
    } else {
      drop = false;
      if (at >= headerBytes && starts[at]) {
        cut = at;
      } else if (cluster != kNone) {
        cut = cluster;
      } else if (at >= headerBytes) {
        cut = at;  // one cluster longer than a part: cut between its code points
      } else {
        cut = starts[at] || anyCluster == kNone ? at : anyCluster;  // a header too long for a part of its own
      }
    }
    parts.emplace_back(text.substr(start, cut - start));
    start = drop ? cut + 1 : cut;
  }
  return parts;
}

}  // namespace contact
