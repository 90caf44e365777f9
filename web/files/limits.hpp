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

// A regular file up to this size is answered from memory, its head and body in one write; a larger one is
// streamed from the file, which for a small file costs more than the copy.
inline constexpr std::uint64_t kInMemoryFileBytes = 16 * 1024;

// Names whose opening one loop turn keeps for its later requests: a turn's burst rarely asks for more files
// than this, and each lookup stays a short scan however many different names a client sends.
inline constexpr std::size_t kMaxTurnFiles = 32;

}  // namespace web
