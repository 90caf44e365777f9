/*
 * Runs a table of byte strings through sniffContentType and compares the full type it returns,
 * charset included. The rows go from HTML tags and other signatures to the fallback, where data
 * without a known signature is text unless it holds a binary byte. Each row becomes a test of its
 * own, named after its label.
 */
#include "web/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr const char* html = "text/html; charset=utf-8";
// Also the answer for empty data, and for markup that is not accepted as a known tag.
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

struct SniffCase {
  std::string name;
  // Data with zero bytes needs the s suffix, because a plain literal would end at the first one.
  // Some literals are cut in two because a hex escape takes in every hex digit after it: \x00
  // followed directly by AVI would swallow the A.
  std::string data;
  std::string type;
};

// The test framework prints a failing parameter through this, so the label appears instead of raw
// bytes. It has to stay in the namespace of SniffCase to be found.
std::ostream& operator<<(std::ostream& os, const SniffCase& c) { return os << c.name; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) { EXPECT_EQ(web::sniffContentType(GetParam().data), GetParam().type); }

// The byte sequence of an MP4 file's first box: size 24, "ftyp", major brand, version, one compatible brand.
std::string mp4Header(std::string major, std::string compatible) {
  // Both brands must be four characters long: six groups of four bytes make the 24, or hex 18,
  // that the first group announces.
  return "\x00\x00\x00\x18"s + "ftyp" + major + "\x00\x00\x00\x00"s + compatible + "\x00\x00\x00\x00"s;
}

// A tag counts only when a space or > follows it, so <bx> and <br/> are text. A box that announces
// 64 bytes but holds 16 is binary, since its brands cannot be relied on. The last rows sit on the
// edge of 512 bytes: 507 spaces and <html fill them, so the > is not seen and the result is text,
// while 506 spaces leave room for it. In the same way a zero byte after 511 letters is seen, and
// one after 512 is not.
const std::vector<SniffCase> cases = {
    // Every HTML tag, followed by a space or a closing angle bracket.
    {"doctype", "<!DOCTYPE HTML>\n<html>", html},
    {"html", "<html>", html},
    {"head", "<head >", html},
    {"script", "<script>", html},
    {"iframe", "<iframe src=x>", html},
    {"h1", "<h1>Title</h1>", html},
    {"div", "<div class=a>", html},
    {"font", "<font>", html},
    {"table", "<table>", html},
    {"a", "<a href=x>", html},
    {"style", "<style>", html},
    {"title", "<title>", html},
    {"b", "<b>", html},
    {"body", "<body>", html},
    {"br", "<br>", html},
    {"p", "<p>", html},
    {"comment", "<!-- note", html},
    {"comment without terminator", "<!--", html},
    {"mixed case", "<HtMl>", html},
    {"doctype lower case", "<!doctype html>", html},
    {"white space before", " \t\r\n\f<div>", html},
    {"vertical tab is not skipped", "\v<div>", binary},
    {"tag followed by a letter", "<bx>", text},
    {"tag followed by a digit", "<h2>", text},
    {"tag at the very end", "<html", text},
    {"tag followed by a slash", "<br/>", text},
    {"not a tag", "hello <html>", text},
    // Other text formats.
    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml after white space", "\n <?xml", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"pdf after white space is text", " %PDF-1.7", text},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    // Images.
    {"gif87a", "GIF87a...", "image/gif"},
    {"gif89a", "GIF89a...", "image/gif"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"bmp", "BM\x00\x00"s, "image/bmp"},
    {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    // Audio and video.
    {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"avi",
     "RIFF\x10\x00\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"riff of another kind", "RIFF\x10\x00\x00\x00XXXX"s, binary},
    {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"mp4 major brand", mp4Header("mp42", "isom"), "video/mp4"},
    {"mp4 compatible brand", mp4Header("isom", "mp41"), "video/mp4"},
    {"ftyp without mp4 brand", mp4Header("qt  ", "qt  "), binary},
    {"ftyp box longer than data",
     "\x00\x00\x00\x40"
     "ftypmp42\x00\x00\x00\x00"s,
     binary},
    {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
    {"webm doctype size past the end", "\x1A\x45\xDF\xA3\x42\x82\x01"s, binary},
    {"webm doctype size ends the data", "\x1A\x45\xDF\xA3\x42\x82\x81"s, binary},
    {"webm doctype wide size past the end", "\x1A\x45\xDF\xA3\x42\x82\x00\x00"s, binary},
    {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, binary},
    // Fonts, archives, WebAssembly.
    {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
    {"otf", "OTTO\x00\x10"s, "font/otf"},
    {"collection", "ttcf\x00\x01"s, "font/collection"},
    {"woff", "wOFF\x00\x01"s, "font/woff"},
    {"woff2", "wOF2\x00\x01"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm",
     "\x00"
     "asm\x01\x00\x00\x00"s,
     "application/wasm"},
    // Text against binary.
    {"empty", "", text},
    {"plain text", "Hello, world\r\n", text},
    {"utf-8 text", "Caf\xC3\xA9", text},
    {"escape byte is text", "\x1B[0m", text},
    {"nul byte", "abc\x00"s, binary},
    {"control byte", "abc\x01", binary},
    {"form feed and tab are text", "a\f\tb", text},
    // Only the first 512 bytes count.
    {"binary byte past the cut-off", std::string(512, 'a') + "\x00"s, text},
    {"binary byte at the cut-off", std::string(511, 'a') + "\x00"s, binary},
    {"tag after white space past the cut-off", std::string(512, ' ') + "<html>", text},
    {"terminator past the cut-off", std::string(507, ' ') + "<html>", text},
    {"terminator at the cut-off", std::string(506, ' ') + "<html>", html},
};

// Test names may hold only letters, digits and underscores, so other characters become
// underscores. Two labels that differ only in such characters would give the same name, which is
// not allowed.
INSTANTIATE_TEST_SUITE_P(Table, SniffTest, ::testing::ValuesIn(cases), [](const auto& testInfo) {
  std::string name;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // have.
  for (char c : testInfo.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
