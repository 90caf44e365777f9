#include "web/http/sniff.hpp"

#include <array>
#include <cstdint>

namespace web {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

bool isWhitespaceByte(unsigned char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isTagTerminatingByte(unsigned char c) noexcept { return c == ' ' || c == '>'; }

bool isBinaryDataByte(unsigned char c) noexcept {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char upperAscii(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

std::string_view skipWhitespace(std::string_view data) noexcept {
  std::size_t i = 0;
  while (i < data.size() && isWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// `data` begins with `pattern`, letters compared without regard to ASCII case (`pattern` is upper case).
bool startsWithNoCase(std::string_view data, std::string_view pattern) noexcept {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (upperAscii(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

// A signature: `data` & `mask` equals `pattern` byte for byte; an empty mask compares every byte exactly.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) noexcept {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (!sig.mask.empty()) c &= static_cast<unsigned char>(sig.mask[i]);
    if (c != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// Tags that mark HTML when followed by a tag-terminating byte.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
};

bool isHtml(std::string_view afterWhitespace) noexcept {
  if (afterWhitespace.starts_with("<!--")) return true;
  for (auto tag : kHtmlTags) {
    if (afterWhitespace.size() > tag.size() && startsWithNoCase(afterWhitespace, tag) &&
        isTagTerminatingByte(static_cast<unsigned char>(afterWhitespace[tag.size()])))
      return true;
  }
  return false;
}

// Signatures checked at the very first byte, in order.
constexpr std::array kSignatures = {
    Signature{"%PDF-"sv, {}, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Signature{"BM"sv, {}, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, "image/gif"sv},
    Signature{"GIF89a"sv, {}, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "image/webp"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video.
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Signature{"ID3"sv, {}, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, {}, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"sv},
};

// Signatures checked after the audio and video containers, in order.
constexpr std::array kLaterSignatures = {
    // Fonts.
    Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    Signature{"OTTO"sv, {}, "font/otf"sv},
    Signature{"ttcf"sv, {}, "font/collection"sv},
    Signature{"wOFF"sv, {}, "font/woff"sv},
    Signature{"wOF2"sv, {}, "font/woff2"sv},
    // Archives.
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"\x00"
              "asm"sv,
              {},
              "application/wasm"sv},
};

std::uint32_t bigEndian32(std::string_view data, std::size_t at) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// An ISO base media file whose first box is "ftyp" and names an "mp4" brand.
bool isMp4(std::string_view data) noexcept {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // The compatible brands follow the major brand and its version.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4)
    if (data.substr(at, 3) == "mp4") return true;
  return false;
}

// An EBML document whose DocType element, within the first header bytes, says "webm".
bool isWebm(std::string_view data) noexcept {
  if (!data.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  constexpr std::size_t kSearchEnd = 38;
  for (std::size_t at = 4; at + 1 < data.size() && at < kSearchEnd; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    std::size_t pos = at + 2;
    if (pos >= data.size()) return false;
    // The element's size is a variable-length integer: its width is one more than its leading zero bits.
    const auto first = static_cast<unsigned char>(data[pos]);
    std::size_t width = 1;
    for (unsigned char mask = 0x80; width < 8 && (first & mask) == 0; mask >>= 1) ++width;
    // A size wider than what is left ends the data before the name could start.
    if (width >= data.size() - pos) return false;
    pos += width;
    // The value may be padded with zero bytes before the name.
    while (pos < data.size() && data[pos] == '\0') ++pos;
    return std::string_view(data.data() + pos, data.size() - pos).starts_with("webm");
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) noexcept {
  data = data.substr(0, kSniffLength);

  const std::string_view trimmed = skipWhitespace(data);
  if (isHtml(trimmed)) return kHtmlType;
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const auto& sig : kSignatures)
    if (matches(data, sig)) return sig.type;
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const auto& sig : kLaterSignatures)
    if (matches(data, sig)) return sig.type;

  for (char c : data)
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace web
