#pragma once
// Every size limit and time limit of the HTTP server, in one place so that tests can shrink them.

#include <chrono>
#include <cstddef>

namespace web {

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
  // On an orderly stop, how long requests in flight may still take.
  std::chrono::milliseconds stopGrace{10'000};
  // The pause after a failed accept: it starts here and doubles up to the maximum.
  std::chrono::milliseconds acceptRetryInitial{5};
  std::chrono::milliseconds acceptRetryMax{1'000};
};

}  // namespace web
