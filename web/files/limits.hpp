#pragma once
// The static file service's limits, each with its reason.

#include <cstddef>
#include <cstdint>

namespace web {

// More ranges than this in one request are not worth their framing: the whole file is sent instead.
inline constexpr std::size_t kMaxByteRanges = 64;

// Extensions are short, so lowering one into a small buffer keeps type lookups free of allocation.
inline constexpr std::size_t kMaxExtensionBytes = 32;

// Larger text files are sent as they are unless a precompressed sibling stands beside them: compressing one
// holds a whole copy in memory and the event loop for a while.
inline constexpr std::uint64_t kMaxCompressedFileBytes = 1u << 20;

// The compressed forms of files kept at once, across all files and versions.
inline constexpr std::size_t kCompressedFileCacheBytes = 8u << 20;

}  // namespace web
