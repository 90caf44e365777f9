#pragma once
// Undoing gzip in tests, to check a compressed answer byte for byte.

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// The data a gzip stream holds, or empty when `compressed` is not one whole gzip stream.
std::optional<std::string> gunzip(std::string_view compressed);

}  // namespace testsupport
