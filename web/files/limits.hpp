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

// The compressed forms of files kept at once, across all files and versions, unless the options say
// otherwise: a small site's text files, compressed, several times over.
inline constexpr std::size_t kCompressedFileCacheBytes = 8u << 20;

// Threads that compress files off the event loops: compressing takes a whole core while it lasts (about
// 20 ms a MiB), so two leave the loops their cores and still make about a hundred 1 MiB forms a second.
inline constexpr std::size_t kCompressionThreads = 2;

// Compressions waiting for a thread at most: a request behind them waits a few tens of milliseconds; one
// that comes when the queue is full gets the identity form at once instead.
inline constexpr std::size_t kMaxQueuedCompressions = 8;

// A regular file up to this size is answered from memory, its head and body in one write; a larger one is
// streamed from the file, which for a small file costs more than the copy.
inline constexpr std::uint64_t kInMemoryFileBytes = 16 * 1024;

// Names whose opening one loop turn keeps for its later requests: a turn's burst rarely asks for more files
// than this, and each lookup stays a short scan however many different names a client sends.
inline constexpr std::size_t kMaxTurnFiles = 32;

}  // namespace web
