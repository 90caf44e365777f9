#pragma once
// What a connection reads and writes through: plain TCP today, TLS beside it. A transport does what the
// socket allows at once and says what it waits for when it can't go on; it never blocks. Nothing above it
// knows which kind it is. Internal to web/.

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace web {

// The readiness an unfinished transport operation waits for: TLS may need to write while reading.
enum class Readiness : std::uint8_t { Readable, Writable };

struct TransportResult {
  enum class Status : std::uint8_t {
    Done,     // `bytes` were moved (0 from receive: the peer ended its stream)
    Blocked,  // nothing could be moved now; wait for `waitFor`
    Failed,   // the connection can't be used any more
  };
  Status status = Status::Done;
  std::size_t bytes = 0;
  Readiness waitFor = Readiness::Readable;

  static TransportResult done(std::size_t n) noexcept { return {Status::Done, n, Readiness::Readable}; }
  static TransportResult blocked(Readiness r) noexcept { return {Status::Blocked, 0, r}; }
  static TransportResult failed() noexcept { return {Status::Failed, 0, Readiness::Readable}; }
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The socket's readiness events (epoll's bits), before any operation is tried again.
  virtual void onReadiness(std::uint32_t events) noexcept = 0;
  // Whether a receive might make progress without a new readiness event.
  virtual bool readable() const noexcept = 0;

  // Reads at most `size` bytes.
  virtual TransportResult receive(char* data, std::size_t size) noexcept = 0;
  // Writes what it can of `pieces` in order; `more` says that more data follows at once (so the last
  // packet can wait for it).
  virtual TransportResult send(std::span<const iovec> pieces, bool more) noexcept = 0;
  // Whether sendFile can be used: only where the bytes go to the socket as they are in the file.
  virtual bool canSendFile() const noexcept = 0;
  // Sends up to `size` bytes of `file` from `offset` (advanced by what went); Failed with `unsupported`
  // set when the file can't be sent this way after all (the caller reads and sends it instead).
  virtual TransportResult sendFile(int file, off_t& offset, std::size_t size, bool& unsupported) noexcept = 0;
  // Ends the sending side (the peer reads the end of the stream after what was sent).
  virtual void shutdownSending() noexcept = 0;
  // Closes the connection at once; idempotent.
  virtual void close() noexcept = 0;
  // The socket, for the event loop to watch; -1 once closed.
  virtual int fd() const noexcept = 0;
  // The moment by which the transport must have got on by itself, whatever its user waits for (a TLS
  // handshake has a limit of its own); max when there is none.
  virtual std::chrono::steady_clock::time_point deadline() const noexcept {
    return std::chrono::steady_clock::time_point::max();
  }
  // Whether what goes through it is protected by TLS (so answers may say what only HTTPS answers say).
  virtual bool secure() const noexcept { return false; }
};

}  // namespace web
