// A file's validators and the field sets of file answers: what each carries, and the per-thread memo of a
// version's fields never handing one file's to another.
#include "web/files/file_fields.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

// Builds a stat by hand, so times and sizes can be chosen exactly with no file on disk.
struct stat statOf(long seconds, long nanoseconds, long size) {
  // The braces zero the remaining members, so two stats made from the same arguments don't differ
  // in leftover memory.
  struct stat st {};
  st.st_mtim.tv_sec = seconds;
  st.st_mtim.tv_nsec = nanoseconds;
  st.st_size = size;
  return st;
}

// The tag is seconds.nanoseconds-size in unpadded hex: 1700000000 is 6553f100, 123456789 is
// 75bcd15 and 0x1400 is 5120 bytes. A zero part is written as a single 0.
TEST(FileValidators, TagAndDateSayExactlyWhatTheStatSays) {
  struct Case {
    // The struct keyword is needed because stat is also the name of a function, which hides the
    // type.
    struct stat st;
    std::string tag;
    std::string lastModified;  // "" when there is none
  };
  for (const Case& c : {
           Case{statOf(1700000000, 123456789, 0x1400), "\"6553f100.75bcd15-1400\"",
                "Tue, 14 Nov 2023 22:13:20 GMT"},
           Case{statOf(1700000000, 0, 0), "\"6553f100.0-0\"", "Tue, 14 Nov 2023 22:13:20 GMT"},
           Case{statOf(0, 5, 3), "\"0.5-3\"", ""},  // an unset time gives no Last-Modified
       }) {
    SCOPED_TRACE(c.tag);
    web::FileValidators made = web::fileValidators(c.st);
    EXPECT_EQ(made.entityTag, c.tag);
    EXPECT_EQ(made.lastModifiedText, c.lastModified);
    // The parsed time and its text must be present or missing together, or a date could be
    // compared that was never sent.
    EXPECT_EQ(made.lastModified.has_value(), !c.lastModified.empty());
  }
}

// Compares the serialized bytes, so the order of the fields and the closing line breaks count as
// well as the values.
TEST(FileFields, EachKindCarriesItsFieldsOnTheWire) {
  struct Case {
    web::FileAnswer kind;
    bool compressible;
    std::string_view wire;
  };
  for (const Case& c : {
           Case{web::FileAnswer::validation, false,
                "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"},
           Case{web::FileAnswer::validation, true,
                "Cache-Control: no-cache\r\nVary: Accept-Encoding\r\nX-Content-Type-Options: nosniff\r\n"},
           Case{web::FileAnswer::content, false,
                "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nAccept-Ranges: bytes\r\n"},
           Case{web::FileAnswer::gzip, true,
                "Cache-Control: no-cache\r\nVary: Accept-Encoding\r\nX-Content-Type-Options: nosniff\r\n"
                "Accept-Ranges: bytes\r\nContent-Encoding: gzip\r\n"},
       }) {
    EXPECT_EQ(web::fixedFileFields(c.kind, c.compressible)->wire(), c.wire);
  }
  // One call prepares four field sets for a version: validation and content, each in a plain and a
  // gzip form.
  auto version = web::versionFields(statOf(1700000000, 123456789, 0x1400), "text/css; charset=utf-8", true);
  EXPECT_EQ(version->validation.wire(),
            "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nETag: \"6553f100.75bcd15-1400\"\r\n"
            "Cache-Control: no-cache\r\nVary: Accept-Encoding\r\nX-Content-Type-Options: nosniff\r\n");
  // Content is the validation set with Content-Type in front and Accept-Ranges behind, so a 304
  // and a 200 can't disagree on tag or date.
  EXPECT_EQ(version->content.wire(), "Content-Type: text/css; charset=utf-8\r\n" +
                                         std::string(version->validation.wire()) +
                                         "Accept-Ranges: bytes\r\n");
  // The suffix goes inside the closing quote, which keeps the result a valid entity tag.
  EXPECT_EQ(version->gzipTag, "\"6553f100.75bcd15-1400-gzip\"");
  EXPECT_EQ(version->gzipValidation.wire(),
            "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nETag: \"6553f100.75bcd15-1400-gzip\"\r\n"
            "Cache-Control: no-cache\r\nVary: Accept-Encoding\r\nX-Content-Type-Options: nosniff\r\n");
  EXPECT_EQ(version->gzipContent.wire(), "Content-Type: text/css; charset=utf-8\r\n" +
                                             std::string(version->gzipValidation.wire()) +
                                             "Accept-Ranges: bytes\r\nContent-Encoding: gzip\r\n");
  // An unset modification time gives no Last-Modified.
  EXPECT_FALSE(
      web::versionFields(statOf(0, 1, 2), "image/png", false)->content.fields().has("Last-Modified"));
}

TEST(FileFields, TheMemoKeepsEveryVersionApart) {
  // Many more versions than the memo holds, differing in one thing at a time, asked for twice in turn: each
  // answer is that version's own.
  std::set<std::string> wires;
  // The second round asks again for versions that many others have followed since, so an entry
  // that was replaced or mixed up would show.
  for (int round = 0; round < 2; ++round)
    for (long i = 0; i < 200; ++i)
      for (const struct stat& st :
           {statOf(1700000000 + i, 7, 100), statOf(1700000000, i, 100), statOf(1700000000, 7, 1000 + i)})
        for (bool compressible : {false, true}) {
          // Type and flag change together, which gives each stat two versions that differ in their
          // fields but not in their tag.
          const std::string_view type = compressible ? "text/plain" : "image/png";
          auto version = web::versionFields(st, type, compressible);
          ASSERT_EQ(version->content.fields().get("Content-Type"), type);
          // Worked out again from the same stat, to compare the memo's answer with what this very
          // version should carry.
          const web::FileValidators expected = web::fileValidators(st);
          ASSERT_EQ(version->validators.entityTag, expected.entityTag);
          ASSERT_EQ(version->validation.fields().get("ETag"), expected.entityTag);
          ASSERT_EQ(version->content.fields().get("Last-Modified"), expected.lastModifiedText);
          ASSERT_EQ(version->content.fields().has("Vary"), compressible);
          wires.insert(std::string(version->content.wire()));
        }
  // That is 1198. The second round adds nothing to the set if its answers repeat the first round's
  // exactly.
  EXPECT_EQ(wires.size(), 2u * (3u * 200u - 1u));  // the first two families meet once (seconds + 0, ns 7)
  const struct stat st = statOf(1700000000, 1, 2);
  // Equal pointers show that asking again for the same stat, type and flag shares one object. The
  // next line changes the type alone and must not get that object's fields.
  EXPECT_EQ(web::versionFields(st, "a/b", true).get(), web::versionFields(st, "a/b", true).get());
  EXPECT_EQ(web::versionFields(st, "a/c", true)->content.fields().get("Content-Type"), "a/c");
}

}  // namespace
