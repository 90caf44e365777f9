#pragma once
// Every size limit and time limit of the HTTP server, in one place so that tests can shrink them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace web {

// The storage a worker keeps for reuse between requests: anything grown past these is freed instead, so one
// large request leaves nothing behind.
inline constexpr std::size_t kKeptInputBytes = 16 * 1024;  // a head or body read buffer
inline constexpr std::size_t kKeptOutputBytes = 4 * 1024;  // a response head, or a few answers held back
inline constexpr std::size_t kKeptRequestText = 1024;      // each of the request's texts (target, path, ...)
inline constexpr std::size_t kKeptHeaderFields = 64;       // the field list
inline constexpr std::size_t kKeptHeldBodies = 16;         // the list of answer bodies held back
inline constexpr std::size_t kMaxSpareExchanges = 64;      // per worker: enough for a burst, little when idle
// Per worker: the read buffers (kBodyReadSize each) that HTTP/2 connections hand back whenever they wait with
// no stream open, so that a busy connection doesn't free and make one for every batch of requests.
inline constexpr std::size_t kMaxSpareReadBuffers = 16;
// Per worker, likewise: the write batches' room (about 80 KiB each) of HTTP/2 connections that went idle.
// Freed and made again for every batch, they made glibc give the top of the heap back and take it again.
// Spares not taken for a whole sweep interval are freed, so a worker that went quiet keeps none.
inline constexpr std::size_t kMaxSpareWriteBuffers = 8;

// The read sizes of a connection.
inline constexpr std::size_t kHeadReadSize = 4096;  // one read of a request head: most heads in one go
inline constexpr std::size_t kBodyReadSize =
    16 * 1024;  // one read of a body: the most it holds ahead of its bytes
inline constexpr std::size_t kBodyFirstReadAhead = 4096;  // what a body holds before its first bytes came
inline constexpr std::size_t kCopyChunkSize = 64 * 1024;  // for files that sendfile(2) can't send
inline constexpr int kReadinessBatch = 128;               // readiness events taken from the kernel per call

// Answers to pipelined requests held back to go out together in one write: past these, one more write
// costs little, and a connection keeps no more than this for its client. Each answer is two pieces of that
// one write, which the system takes up to 1024 of.
inline constexpr std::size_t kHeldOutputBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeldAnswers = 64;

// Blocks this large or larger are mapped on their own and unmapped when freed. glibc's default moves this
// threshold up to the largest block freed so far, after which large head and body buffers come from the
// heap and stay in the process after use; fixed, the memory of a burst of large requests goes back.
inline constexpr int kOwnMappingBytes = 256 * 1024;
// Fixing that threshold also fixes glibc's trim threshold at its default of 128 KiB: then each free at the
// heap's top gives memory back and the next request takes it again, with a page fault per page, which under
// TLS and HTTP/2 (16 KiB record and read buffers freed between requests) cost a third of the time. Free
// memory up to this stays; a worker gives it all back once it has been quiet for a sweep interval.
inline constexpr int kKeptFreeHeapBytes = 4 * 1024 * 1024;

// After this many of a worker's connections closed since its busiest moment, and with at most half of
// that peak left, the free memory they held goes back to the system at the next sweep: glibc keeps the freed
// small blocks of a thread's arena otherwise, so a burst of idle connections would leave its memory behind.
inline constexpr std::size_t kClosedConnectionsBeforeTrim = 1024;

// How many stalled connections go at once when accept finds no descriptor free.
inline constexpr int kEvictionsOnShortage = 8;

// HTTP/2. The library does the framing, HPACK and flow control; what a peer may make it do is bounded here.
// Streams one connection may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS), counting those whose
// handler still runs after the client reset them: a page with all its resources fits, and each stream
// holds a request's storage and perhaps a handler.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;
// Streams the client reset, or that were refused for the stream limit, in one window: past this the
// connection gets GOAWAY ENHANCE_YOUR_CALM. Opening and resetting at once (Rapid Reset) makes the server
// start work that no one waits for; a browser leaving a large page resets at most its open streams.
inline constexpr std::uint32_t kHttp2MaxResetsPerWindow = 200;
inline constexpr std::chrono::milliseconds kHttp2ResetWindow{10'000};
// PING, SETTINGS and PRIORITY frames and DATA frames that are empty but don't end their stream, per
// second: each asks work (an answer, a change, a lookup) and carries no request. A browser sends a
// handful; past this the connection gets GOAWAY ENHANCE_YOUR_CALM.
inline constexpr std::uint32_t kHttp2MaxControlFramesPerSecond = 100;
// CONTINUATION frames after one HEADERS frame: a header list as large as an HTTP/1 head (1 MiB) fits at
// the default frame size of 16 KiB, and a stream of empty ones can't keep the decoder busy.
inline constexpr std::size_t kHttp2MaxContinuations = 64;
// The HPACK dynamic tables, for the client's fields and for ours: RFC 9113's default, so that a client
// can't make either hold more (one-byte references to a large entry are how an HPACK bomb works; the
// decoded list is held to the head limit as it arrives).
inline constexpr std::uint32_t kHttp2HpackTableBytes = 4096;
// The flow-control window a stream's request body has before its handler reads it (so that a body no one
// reads holds at most this much), and the connection's for all of them.
inline constexpr std::uint32_t kHttp2StreamWindowBytes = 64 * 1024;
inline constexpr std::uint32_t kHttp2ConnectionWindowBytes = 1024 * 1024;
// Frames gathered for one write: large enough for a few DATA frames per system call.
inline constexpr std::size_t kHttp2WriteBatch = 64 * 1024;

struct Limits;

// The moment by which a transfer that began at `start` and has brought `bytes` so far must bring more to
// keep up the minimum rate of `limits`.
std::chrono::steady_clock::time_point paceDeadline(std::chrono::steady_clock::time_point start,
                                                   std::uint64_t bytes, const Limits& limits) noexcept;

struct Limits {
  // The request line and header fields together; a longer head is answered with 431.
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  // The most field lines in a head, answered with 431 beyond: browsers send a few dozen, and a head of tiny
  // fields would otherwise cost a field record each.
  std::size_t maxHeaderFields = 256;
  // From the first byte of a request until its head is complete.
  std::chrono::milliseconds headerTimeout{30'000};
  // The longest pause while a request body is being read.
  std::chrono::milliseconds bodyInactivityTimeout{30'000};
  // The longest a whole request body may take, however steadily it trickles in: a 10 MiB form still has
  // 120 s at under 1 Mbit/s, and a client can't hold a body open for ever one byte per pause.
  std::chrono::milliseconds bodyTimeout{120'000};
  // A head or a body that trickles in: from its first byte, after this grace time, it must keep up at least
  // `minTransferBytesPerSecond` on average, or the connection is cut off (a body answered 408). A phone on a
  // poor link sends a form in well under a second; one byte every few seconds only holds memory and a
  // descriptor.
  std::chrono::milliseconds slowTransferGrace{10'000};
  std::size_t minTransferBytesPerSecond = 1024;
  // The request bodies all connections together hold in memory at once; a body that would pass it is
  // answered 503 (so no number of connections can drive the process out of memory).
  std::size_t maxBufferedBodyBytes = std::size_t{64} << 20;
  // The Retry-After of that 503, in seconds: long enough for the bodies in flight to be handled.
  int overloadRetryAfterSeconds = 5;
  // Descriptors left for files, the chat client and the listener when connections are counted against the
  // process's descriptor limit; at that point the longest-idle kept-alive connections are closed first.
  std::size_t descriptorReserve = 64;
  // At most this many connections before the longest-idle ones are closed; 0: as many as the descriptor
  // limit leaves room for.
  std::size_t maxConnections = 0;
  // How long a kept-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // The longest pause while a response is being written (progress resets it; there is no total limit).
  std::chrono::milliseconds writeInactivityTimeout{30'000};
  // The kernel's send buffer for each connection; 0 leaves it to the system.
  int sendBufferBytes = 0;
  // A body the handler left unread is read and dropped up to this many bytes, else the connection closes.
  std::size_t maxDrainBytes = 256 * 1024;
  // The longest chunk-size line and the most trailer bytes of a chunked request body.
  std::size_t maxChunkLineBytes = 4096;
  std::size_t maxTrailerBytes = 64 * 1024;
  // After the last answer on a connection, how long unread input is still taken in before it closes, so that
  // the client sees the answer rather than a reset.
  std::chrono::milliseconds lingerTimeout{1'000};
  // A TLS handshake in all, from the accept on: one that stalls or dribbles holds its slot no longer.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // TLS handshakes one worker runs at once. Past it the worker takes no more TLS connections until one
  // ends (they wait in the kernel's backlog, which costs nothing here), so a flood of handshakes can't take
  // the worker from the connections it serves; 128 in flight at a 100 ms round trip is over 1,000 new
  // clients a second per worker, and their state under 10 MB.
  std::size_t maxHandshakesPerWorker = 128;
  // On an orderly stop, how long requests in flight may still take.
  std::chrono::milliseconds stopGrace{10'000};
  // The pause after a failed accept: it starts here and doubles up to the maximum.
  std::chrono::milliseconds acceptRetryInitial{5};
  std::chrono::milliseconds acceptRetryMax{1'000};
};

}  // namespace web
