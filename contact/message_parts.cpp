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

// Where the user-perceived characters of a text begin (extended grapheme clusters, by ICU's character break
// iterator), asked one place at a time, so that only the few places a cut may go cost anything. Should ICU
// fail to set up, every code point counts as one.
class ClusterBoundaries {
 public:
  explicit ClusterBoundaries(std::string_view text) : text_(text) {
    UErrorCode status = U_ZERO_ERROR;
    utf8_.reset(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    clusters_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && clusters_) clusters_->setText(utf8_.get(), status);
    if (U_FAILURE(status)) clusters_.reset();
  }

  // Whether a character begins at byte `at` (the text's end counts as one). Over UTF-8 text the iterator's
  // positions are byte offsets.
  bool at(std::size_t at) {
    if (at == 0 || at >= text_.size()) return true;
    if (!clusters_) return !continuationByte(text_[at]);
    return clusters_->isBoundary(static_cast<std::int32_t>(at)) != 0;
  }

  // The last place before byte `at` where a character begins; 0 when none does.
  std::size_t before(std::size_t at) {
    if (at == 0) return 0;
    if (!clusters_) {
      while (--at > 0 && continuationByte(text_[at])) {
      }
      return at;
    }
    std::int32_t found = clusters_->preceding(static_cast<std::int32_t>(at));
    return found == icu::BreakIterator::DONE || found < 0 ? 0 : static_cast<std::size_t>(found);
  }

 private:
  std::string_view text_;
  std::unique_ptr<UText, UTextCloser> utf8_;
  std::unique_ptr<icu::BreakIterator> clusters_;
};

}  // namespace

std::vector<std::string> splitMessage(std::string_view text, std::size_t limit, std::size_t headerBytes) {
  std::vector<std::string> parts;
  limit =
      std::max<std::size_t>(limit, 2);  // room for the widest unit: a character outside the BMP, an escape
  std::unique_ptr<ClusterBoundaries> clusters;  // set up at the first cut: a text that fits needs none
  std::vector<std::size_t> unitStarts;
  std::size_t start = 0;
  while (start < text.size()) {
    // Walk units (an escape pair, or one character) until the next one would pass the limit.
    std::size_t at = start, units = 0;
    unitStarts.clear();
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
      unitStarts.push_back(at);
      units += width;
      at += bytes;
    }
    if (at == text.size()) {
      parts.emplace_back(text.substr(start));
      break;
    }
    if (!clusters) clusters = std::make_unique<ClusterBoundaries>(text);
    // A space on its own: no combining mark after it, no prepended mark before it. A line feed always is.
    auto loneSpace = [&](std::size_t p) { return text[p] == ' ' && clusters->at(p) && clusters->at(p + 1); };
    // The first place a cut may go: past the header, and past the part's first unit.
    const std::size_t floor = std::max(start + 1, headerBytes);

    std::size_t cut = kNone;  // the part ends before the byte there
    bool drop = true;         // the line break or space cut at goes with it
    std::size_t lineBreak = at > floor ? text.rfind('\n', at - 1) : kNone;
    if (lineBreak != kNone && lineBreak < floor) lineBreak = kNone;
    if (at >= floor && (text[at] == '\n' || loneSpace(at))) {
      cut = at;  // a break just past the limit makes the fullest part
    } else if (lineBreak != kNone && lineBreak - start > (at - start) / 2) {
      cut = lineBreak;
    } else {
      for (std::size_t p = at; p-- > floor && cut == kNone;)
        if (loneSpace(p)) cut = p;
      if (cut == kNone) cut = lineBreak;
    }
    if (cut == kNone) {
      // No break to cut at: the last place a character begins, between units.
      drop = false;
      auto unitStart = [&](std::size_t p) {
        return p == at || std::binary_search(unitStarts.begin(), unitStarts.end(), p);
      };
      std::size_t p = clusters->at(at) ? at : clusters->before(at);
      while (p >= floor && !unitStart(p)) p = clusters->before(p);
      if (p >= floor) {
        cut = p;
      } else if (at >= headerBytes) {
        cut = at;  // one character longer than a part: cut between its code points
      } else {
        // A header too long for a part of its own: cut it, as little as may be.
        p = clusters->at(at) ? at : clusters->before(at);
        while (p > start && !unitStart(p)) p = clusters->before(p);
        cut = p > start ? p : at;
      }
    }
    std::size_t end = cut;
    if (drop && text[cut] == '\n' && end > start + 1 && text[end - 1] == '\r') --end;  // CR LF goes whole
    parts.emplace_back(text.substr(start, end - start));
    start = drop ? cut + 1 : cut;
  }
  return parts;
}

}  // namespace contact
