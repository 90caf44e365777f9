// libcurl is initialised once, before any test starts a thread, as the server's entry does.

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

class CurlEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] testing::Environment* const curlEnvironment =
    testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
