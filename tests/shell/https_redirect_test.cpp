// The address the plain port sends visitors to: the port is left out where browsers assume it.

#include "https_redirect.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpsOrigin, NamesThePortUnlessItIs443) {
  EXPECT_EQ(httpsOrigin("site.example", 443), "https://site.example");
  EXPECT_EQ(httpsOrigin("site.example", 8443), "https://site.example:8443");
  EXPECT_EQ(httpsOrigin("site.example", 80), "https://site.example:80");
}

TEST(HttpsRedirect, KeepsAnEscapedPathAndQueryAndEscapesWhatBrowsersMisread) {
  web::Handler handler = httpsRedirect("https://site.example");
  web::Request request;
  request.method = "GET";
  request.rawPath = "/a\\b";
  request.rawQuery = "x=%41";
  web::Response response = (*handler.immediate())(request);
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.headers.get("Location"), "https://site.example/a%5Cb?x=%41");
}

}  // namespace
