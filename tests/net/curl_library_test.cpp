// Loading libcurl at run time: the installed library gives a full table once per process; a name that can't
// be opened, or a library that isn't libcurl, gives a message naming what went wrong, every time it is asked.

#include "net/curl_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/http_client.hpp"
#include "support/case_name.hpp"

namespace net {
namespace {

TEST(CurlLibrary, TheInstalledLibraryLoadsOnceWithEveryFunction) {
  auto first = loadCurl(kCurlLibrary);
  ASSERT_TRUE(first) << first.error();
  auto again = loadCurl(kCurlLibrary);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*first, *again);
  // Set up and usable: a handle can be made and given back.
  CURL* easy = (*first)->easyInit();
  ASSERT_NE(easy, nullptr);
  (*first)->easyCleanup(easy);
  EXPECT_STREQ((*first)->easyStrerror(CURLE_OK), "No error");
}

struct UnusableCase {
  std::string name;
  std::string library;
  std::string message;  // the start of the expected message
};

class UnusableLibrary : public testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableLibrary, GivesTheReasonEachTime) {
  const UnusableCase& c = GetParam();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = loadCurl(c.library);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind(c.message, 0), 0u) << loaded.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableLibrary,
    testing::Values(
        UnusableCase{"Missing", "libcurl-not-installed.so.4",
                     "could not load libcurl-not-installed.so.4: libcurl-not-installed.so.4: cannot open"},
        // zlib is there on every machine that runs the server, and has none of libcurl's functions.
        UnusableCase{"NotLibcurl", "libz.so.1", "libz.so.1 has no curl_version_info"}),
    testsupport::namedBy(&UnusableCase::name));

}  // namespace
}  // namespace net
