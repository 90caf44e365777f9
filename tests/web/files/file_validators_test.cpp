// A file's validators: exact texts, and the per-thread memo never handing one file's to another.
#include "web/files/file_validators.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct stat statOf(long seconds, long nanoseconds, long size) {
  struct stat st {};
  st.st_mtim.tv_sec = seconds;
  st.st_mtim.tv_nsec = nanoseconds;
  st.st_size = size;
  return st;
}

TEST(FileValidators, TagAndDateSayExactlyWhatTheStatSays) {
  struct Case {
    struct stat st;
    std::string tag;
    std::string lastModified;  // "" when there is none
  };
  for (const Case& c : {
           Case{statOf(1700000000, 123456789, 0x1400), "\"6553f100.75bcd15-1400\"", "Tue, 14 Nov 2023 22:13:20 GMT"},
           Case{statOf(1700000000, 0, 0), "\"6553f100.0-0\"", "Tue, 14 Nov 2023 22:13:20 GMT"},
           Case{statOf(0, 5, 3), "\"0.5-3\"", ""},  // an unset time gives no Last-Modified
       }) {
    SCOPED_TRACE(c.tag);
    web::FileValidators made = web::fileValidators(c.st);
    EXPECT_EQ(made.entityTag, c.tag);
    EXPECT_EQ(made.lastModifiedText, c.lastModified);
    EXPECT_EQ(made.lastModified.has_value(), !c.lastModified.empty());
    auto shared = web::sharedValidators(c.st);
    EXPECT_EQ(shared->entityTag, c.tag);
    EXPECT_EQ(shared->lastModifiedText, c.lastModified);
  }
}

TEST(FileValidators, TheMemoKeepsEveryStatApart) {
  // Many more stats than the memo holds, differing in one field at a time, asked for twice in turn: each
  // answer is that stat's own.
  std::set<std::string> tags;
  for (int round = 0; round < 2; ++round)
    for (long i = 0; i < 200; ++i)
      for (const struct stat& st :
           {statOf(1700000000 + i, 7, 100), statOf(1700000000, i, 100), statOf(1700000000, 7, 1000 + i)}) {
        auto shared = web::sharedValidators(st);
        ASSERT_EQ(shared->entityTag, web::entityTag(st));
        ASSERT_EQ(shared->lastModifiedText, web::fileValidators(st).lastModifiedText);
        tags.insert(shared->entityTag);
      }
  EXPECT_EQ(tags.size(), 3u * 200u - 1u);  // the first two families meet once (seconds + 0, nanoseconds 7)
  // Asked again at once, a stat gets the same kept texts.
  const struct stat st = statOf(1700000000, 1, 2);
  EXPECT_EQ(web::sharedValidators(st).get(), web::sharedValidators(st).get());
}

}  // namespace
