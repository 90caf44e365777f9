#pragma once
// Cutting a chat message that is too long for one into parts: where a cut may go, so that each part reads
// well and shows what the visitor wrote, character for character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace contact {

// The longest message text Telegram takes, in UTF-16 code units after its markup is parsed.
inline constexpr std::size_t kTelegramMessageLimit = 4096;

// `text` (valid UTF-8, as base::cleanUtf8 gives it) cut into messages of at most `limit` UTF-16 code units
// each, in order; text that fits comes back whole. No cut goes before byte `headerBytes`, so a header of
// that length stays whole in the first part (unless it can't fit one). A cut goes at a line break (when one
// lies in the second half of the part, or just past it) or else a space, which is dropped; a space that a
// combining mark follows is part of a character and no place to cut. Only a run without either is cut
// elsewhere, and then at a boundary of user-perceived characters (extended grapheme clusters, UAX #29:
// never inside a letter with its accents, an emoji sequence or a flag) and never between a backslash and
// the character it escapes; only a cluster longer than a whole part is cut inside, between code points.
// Markup is counted as if it stayed, so each part is within the limit after Telegram has parsed it too.
std::vector<std::string> splitMessage(std::string_view text, std::size_t limit = kTelegramMessageLimit,
                                      std::size_t headerBytes = 0);

}  // namespace contact
