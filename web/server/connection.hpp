#pragma once
// What every client connection is, whatever protocol it speaks: a transport watched by its worker's loop,
// the one wait its coroutine is suspended in, the deadline of that wait, and cutting it off. The protocol's
// session derives from it and reads and writes through the awaitable operations here. Lives on one worker
// thread. Internal to web/.

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "web/server/connection_list.hpp"
#include "web/server/peer_limits.hpp"
#include "web/server/transport.hpp"
#include "web/server/worker.hpp"

namespace web {

class Connection : public ListedConnection {
 public:
  // What one session gives the session that takes its connection over (another protocol on the same
  // socket): the transport with its socket's counts, the peer, and the address it is counted under.
  struct Handover {
    std::unique_ptr<Transport> transport;
    std::string remote;
    std::optional<PeerKey> limitedPeer;
  };

  // Takes over `transport`, whose peer is `remote` ("ip:port"), and watches it on `worker`'s loop.
  Connection(Worker& worker, std::unique_ptr<Transport> transport, std::string remote);
  // Takes over a connection another session handed over, without counting it again.
  Connection(Worker& worker, Handover handover);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SteadyTime deadline() const noexcept override { return std::min(deadline_, transport_->deadline()); }
  void expire() override;
  void onReadiness(std::uint32_t events) noexcept override;

 protected:
  // Something suspended until the transport can go on; `ok` is false when the connection was cut off.
  struct Waiter {
    virtual void ready(bool ok) noexcept = 0;

   protected:
    ~Waiter() = default;
  };

  // Waits on the transport around one operation. The operation's attempt() does what the transport
  // allows now and says whether it has finished (its result set), or which readiness it waits for;
  // cutOff() sets the result for a connection that was cut off; result() gives it to the awaiter.
  // Writing operations count the write limit from the last progress, so a slow reader that keeps reading
  // is never cut off.
  template <class Operation>
  struct TransportWait;

  // Reads what is there (at most `size` bytes): the byte count, 0 at the end of the stream, or -1 on an
  // error or when the connection was cut off.
  struct Receiving {
    static constexpr bool writes = false;
    char* data;
    std::size_t size;
    long received = -1;

    bool attempt(Connection& c, Readiness& waitFor) noexcept;
    void cutOff() noexcept { received = -1; }
    long result() const noexcept { return received; }
  };

  // Writes all of up to `Pieces` pieces (add them before awaiting); true when all went out.
  template <std::size_t Pieces>
  struct Sending {
    static constexpr bool writes = true;
    bool more = false;  // more data follows at once
    iovec pieces[Pieces]{};
    std::size_t count = 0;
    std::size_t first = 0;
    bool ok = true;

    void add(std::string_view bytes) noexcept;
    bool attempt(Connection& c, Readiness& waitFor) noexcept;
    void advance(std::size_t n) noexcept;
    void cutOff() noexcept { ok = false; }
    bool result() const noexcept { return ok; }
  };

  // Sends a stretch of a file with the transport's sendFile; Unsupported when the file can't be sent that
  // way (the stretch not sent yet is left in offset and remaining).
  struct FileSending {
    static constexpr bool writes = true;
    enum class Outcome { Sent, Failed, Unsupported };
    int file;
    off_t offset;
    std::uint64_t remaining;
    Outcome outcome = Outcome::Sent;

    bool attempt(Connection& c, Readiness& waitFor) noexcept;
    void cutOff() noexcept { outcome = Outcome::Failed; }
    Outcome result() const noexcept { return outcome; }
  };

  using ReadSome = TransportWait<Receiving>;
  using WriteAll = TransportWait<Sending<4>>;
  using SendFile = TransportWait<FileSending>;

  // Sends `length` bytes of `file` from `offset`: by sendfile where the transport allows it, else read and
  // written in pieces; false when the connection failed or the file ended early.
  base::Task<bool> sendFileRange(int file, std::uint64_t offset, std::uint64_t length);

  // Whether the session waits for a request (idle) or serves one, as the worker's counts show it.
  void markWaiting(bool waiting) noexcept {
    if (waiting == waiting_) return;
    (waiting_ ? worker_.waitingConnections() : worker_.activeConnections()).remove();
    (waiting ? worker_.waitingConnections() : worker_.activeConnections()).add();
    waiting_ = waiting;
  }
  // Bytes moved: the connection is not stalled (see ConnectionList::shedStalest).
  void progressed() noexcept { noteProgress(worker_.nextProgressMark()); }
  // Counts body bytes against the share of the client's address (always true for an unlimited one).
  bool takeBodyShare(std::size_t n);
  void giveBackBodyShare(std::size_t n) noexcept;
  void setDeadline(std::chrono::milliseconds limit) noexcept;
  void clearDeadline() noexcept { deadline_ = SteadyTime::max(); }
  // Ends the sending side; the peer sees the end of the stream after what was sent.
  void shutdownSending() noexcept {
    if (transport_) transport_->shutdownSending();
  }
  void closeTransport() noexcept {
    if (transport_) transport_->close();
  }
  bool open() const noexcept { return transport_ && transport_->fd() >= 0; }
  // Gives the connection to the session that takes it over: this one stops watching it and ends without
  // closing it or giving its counts back. Only while nothing waits.
  Handover handOver() noexcept;

  Worker& worker_;
  std::unique_ptr<Transport> transport_;
  Waiter* waiter_ = nullptr;
  Readiness waitFor_ = Readiness::Readable;
  bool expired_ = false;
  bool waiting_ = false;  // counted as waiting for a request, else as active
  SteadyTime deadline_ = SteadyTime::max();
  std::string remote_;
  std::optional<PeerKey> limitedPeer_;  // the address this connection is counted under, when it is limited
};

template <class Operation>
struct Connection::TransportWait final : Connection::Waiter, Operation {
  Connection& c;
  std::coroutine_handle<> awaiting;
  Readiness waitFor = Readiness::Readable;

  template <class... Args>
  explicit TransportWait(Connection& connection, Args... args) noexcept : Operation{args...}, c(connection) {}
  bool await_ready() noexcept {
    if (!c.expired_) return this->attempt(c, waitFor);
    this->cutOff();
    return true;
  }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    awaiting = handle;
    arm();
  }
  void ready(bool fine) noexcept override {
    if (!fine || c.expired_) {
      this->cutOff();
      awaiting.resume();
    } else if (this->attempt(c, waitFor)) {
      awaiting.resume();
    } else {
      arm();
    }
  }
  auto await_resume() const noexcept { return this->result(); }

 private:
  void arm() noexcept {
    if constexpr (Operation::writes) c.setDeadline(c.worker_.limits().writeInactivityTimeout);
    c.waiter_ = this;
    c.waitFor_ = waitFor;
  }
};

template <std::size_t Pieces>
void Connection::Sending<Pieces>::add(std::string_view bytes) noexcept {
  if (bytes.empty()) return;
  if (count == Pieces) ok = false;  // more than the write was made for: a fault, and the connection ends
  if (!ok) return;
  pieces[count].iov_base = const_cast<char*>(bytes.data());
  pieces[count].iov_len = bytes.size();
  ++count;
}

template <std::size_t Pieces>
bool Connection::Sending<Pieces>::attempt(Connection& c, Readiness& waitFor) noexcept {
  if (!ok) return true;
  while (first < count) {
    TransportResult sent = c.transport_->send(std::span<const iovec>(pieces + first, count - first), more);
    if (sent.status == TransportResult::Status::Blocked) {
      waitFor = sent.waitFor;
      return false;
    }
    if (sent.status == TransportResult::Status::Failed) {
      ok = false;
      return true;
    }
    if (sent.bytes > 0) c.progressed();
    advance(sent.bytes);
  }
  return true;
}

template <std::size_t Pieces>
void Connection::Sending<Pieces>::advance(std::size_t n) noexcept {
  while (n > 0 && first < count) {
    iovec& piece = pieces[first];
    if (n >= piece.iov_len) {
      n -= piece.iov_len;
      ++first;
    } else {
      piece.iov_base = static_cast<char*>(piece.iov_base) + n;
      piece.iov_len -= n;
      n = 0;
    }
  }
}

}  // namespace web
