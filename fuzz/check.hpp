#pragma once
// The property checks of the fuzz targets.

#include <cstdlib>

namespace fuzz {

// Ends the run the way a crash does, so that libFuzzer keeps the input, when a property doesn't hold.
inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace fuzz
