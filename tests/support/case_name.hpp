#pragma once
// Names for the cases of a parameterized test, so that CTest lists each by something a reader recognises
// and the name stays the same from build to build.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// "<index>_<text>": the letters and digits of `text`, each run of other characters as one underscore, cut
// at 40 characters; the index keeps two cases with similar texts apart.
std::string caseName(std::size_t index, std::string_view text);

// A name generator for INSTANTIATE_TEST_SUITE_P that names each case by the text in `field`.
template <class Case>
auto namedBy(std::string Case::*field) {
  return
      [field](const testing::TestParamInfo<Case>& info) { return caseName(info.index, info.param.*field); };
}

}  // namespace testsupport
