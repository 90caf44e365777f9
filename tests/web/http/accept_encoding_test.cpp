/*
 * Checks how the weight of gzip is read from Accept-Encoding and turned into a yes or no. The
 * weight comes from one field value or from a request's headers, in thousandths: 0 for refused or
 * not named, up to 1000. The yes or no is simply whether that weight is above 0.
 */
#include "web/http/accept_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AcceptEncoding, WeighsEachCodingByItsOwnElementOrTheStar) {
  struct Case {
    std::string field;
    int gzip;
  };
  // The coding's own element goes before the star, even when it refuses: "gzip;q=0, *" gives 0. An
  // unreadable element is as if absent, so "gzip;q=abc, *;q=0.2" falls through to the star and
  // gives 200.
  const std::vector<Case> cases = {
      {"gzip", 1000},
      {"GZip", 1000},
      {"x-gzip", 1000},
      {"gzip, deflate, br", 1000},
      {"deflate, gzip;q=0.5", 500},
      {"gzip;q=0", 0},
      {"gzip; q=0.000", 0},
      {"gzip;Q=0.001", 1},
      {"gzip;q=1.000", 1000},
      {"gzip ; q=0.8 ", 800},
      {"gzip;q=0, *", 0},
      {"*", 1000},
      {"*;q=0.3", 300},
      {"*;q=0", 0},
      {"identity", 0},
      {"", 0},
      {" , ,gzip", 1000},
      {"gzip;q=0.5, gzip;q=0.9", 900},
      {"gzipx", 0},
      // Malformed weights make their element unreadable, so it counts for nothing.
      {"gzip;q=2", 0},
      {"gzip;q=1.5", 0},
      {"gzip;q=0.1234", 0},
      {"gzip;q=", 0},
      {"gzip;q=.5", 0},
      {"gzip;level=1", 0},
      {"gzip;q=abc, *;q=0.2", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(web::acceptedWeight(c.field, "gzip"), c.gzip) << c.field;
}

// The lines of Accept-Encoding are one list: a coding on any line counts, at its highest weight.
TEST(AcceptEncoding, EveryLineOfTheFieldCounts) {
  struct Case {
    std::vector<std::string> lines;
    int gzipWeight;
  };
  // A 0 on one line does not bar another line: gzip;q=0 and gzip;q=0.5 give 500, the higher.
  const std::vector<Case> cases = {
      {{"identity", "gzip"}, 1000}, {{"gzip;q=0", "gzip;q=0.5"}, 500},
      {{"br", "*;q=0.2"}, 200},     {{"", "gzip"}, 1000},
      {{"br", "deflate"}, 0},       {{"gzip;q=0.3", "x-gzip"}, 1000},
  };
  for (const Case& c : cases) {
    web::Request request;
    for (const std::string& line : c.lines) request.headers.add("Accept-Encoding", line);
    EXPECT_EQ(web::acceptedWeight(request.headers, "gzip"), c.gzipWeight) << c.lines.back();
    EXPECT_EQ(web::acceptsGzip(request), c.gzipWeight > 0) << c.lines.back();
  }
}

TEST(AcceptEncoding, RequestWithoutTheFieldGetsTheIdentityForm) {
  web::Request request;
  EXPECT_FALSE(web::acceptsGzip(request));
  request.headers.add("Accept-Encoding", "gzip;q=0");
  EXPECT_FALSE(web::acceptsGzip(request));
  request.headers.set("Accept-Encoding", "br, gzip");
  EXPECT_TRUE(web::acceptsGzip(request));
}

}  // namespace
