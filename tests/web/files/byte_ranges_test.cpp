/*
 * Feeds Range header values and file sizes to planByteRanges and checks whether the answer should
 * be partial, unsatisfiable or the whole file. A header that can't be parsed falls back to the
 * whole file, while a well-formed one with no byte inside the file is unsatisfiable. The last test
 * turns ranges back into Content-Range text.
 */
#include "web/files/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = web::RangePlan::Kind;

// Ranges are written as offset and length, not first and last byte: "bytes=2-3" is {2, 2}, and
// "bytes=95-200" of 100 bytes is cut to {95, 5}.
struct RangeCase {
  std::string header;
  std::uint64_t size;
  Kind kind;
  std::vector<web::ByteRange> ranges;
};

TEST(PlanByteRanges, FollowsTheRangeSetRules) {
  // Overlap alone isn't the test for giving up on ranges: 0-60 and 40-99 ask for 61 + 60 = 121
  // bytes of a 100-byte file, so sending it whole is cheaper.
  const std::vector<RangeCase> cases = {
      {"bytes=0-9", 100, Kind::Partial, {{0, 10}}},
      {"bytes=90-", 100, Kind::Partial, {{90, 10}}},
      {"bytes=-10", 100, Kind::Partial, {{90, 10}}},
      {"bytes=-200", 100, Kind::Partial, {{0, 100}}},
      {"bytes=95-200", 100, Kind::Partial, {{95, 5}}},
      {"bytes=99-99", 100, Kind::Partial, {{99, 1}}},
      {"BYTES = 0-0", 100, Kind::Partial, {{0, 1}}},
      {"bytes=0-0,2-3", 100, Kind::Partial, {{0, 1}, {2, 2}}},
      {"bytes=50-59,0-9", 100, Kind::Partial, {{50, 10}, {0, 10}}},  // kept in the order asked for
      {"bytes= 0-1 , ,\t3-4", 100, Kind::Partial, {{0, 2}, {3, 2}}},
      {"bytes=100-200, 0-4", 100, Kind::Partial, {{0, 5}}},  // the unmet range is dropped
      {"bytes=100-", 100, Kind::Unsatisfiable, {}},
      {"bytes=100-200,300-", 100, Kind::Unsatisfiable, {}},
      {"bytes=-0", 100, Kind::Unsatisfiable, {}},
      {"bytes=99999999999999999999999-", 100, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      {"bytes=-5", 0, Kind::Unsatisfiable, {}},
      {"bytes=0-60,40-99", 100, Kind::Whole, {}},  // overlapping ranges worth more than the file
      {"items=0-5", 100, Kind::Whole, {}},
      {"bytes=5-2", 100, Kind::Whole, {}},
      {"bytes=abc", 100, Kind::Whole, {}},
      {"bytes=", 100, Kind::Whole, {}},
      {"bytes=-", 100, Kind::Whole, {}},
      {"bytes=1-2-3", 100, Kind::Whole, {}},
      {"bytes=+1-2", 100, Kind::Whole, {}},
      {"bytes=0-1,x", 100, Kind::Whole, {}},
      {"bytes 0-1", 100, Kind::Whole, {}},
  };
  for (const auto& c : cases) {
    web::RangePlan plan = web::planByteRanges(c.header, c.size);
    EXPECT_EQ(plan.kind, c.kind) << c.header;
    // The ranges are compared for partial plans alone; for the other kinds the rows say nothing
    // about them.
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(plan.ranges, c.ranges) << c.header;
    }
  }
}

TEST(PlanByteRanges, TooManyRangesGiveTheWholeFile) {
  // The third argument is the highest number of ranges accepted, so two pass at a limit of 2 and a
  // third tips the plan to Whole.
  EXPECT_EQ(web::planByteRanges("bytes=0-0,1-1", 100, 2).kind, Kind::Partial);
  EXPECT_EQ(web::planByteRanges("bytes=0-0,1-1,2-2", 100, 2).kind, Kind::Whole);
}

TEST(ContentRange, NamesFirstAndLastByteAndSize) {
  // The last byte is offset + length - 1, here 0 + 10 - 1 = 9.
  EXPECT_EQ(web::contentRange({0, 10}, 100), "bytes 0-9/100");
  EXPECT_EQ(web::contentRange({99, 1}, 100), "bytes 99-99/100");
  EXPECT_EQ(web::unsatisfiedContentRange(100), "bytes */100");
}

}  // namespace
