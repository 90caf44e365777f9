/*
 * Ties one client's transport to its worker's event loop: it lists and counts the connection,
 * wakes the operation waiting on it, and sends file ranges. An operation tries its transport call
 * and, when that blocks, names the readiness it needs. The loop's events or an expiry then wake
 * the one stored waiter, with true or false. A handover moves the transport and its peer share
 * out, and the destructor gives back only what is still held.
 */
#include "web/server/connection.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "web/server/limits.hpp"

namespace web {

Connection::Connection(Worker& worker, std::unique_ptr<Transport> transport, std::string remote)
    : ListedConnection(worker.nextProgressMark()),
      worker_(worker),
      transport_(std::move(transport)),
      remote_(std::move(remote)) {
  worker_.attach(this);
  worker_.activeConnections().add();
  // A descriptor that can't be watched would never wake a waiter, so the connection starts out
  // expired.
  if (!worker_.watch(transport_->fd(), this)) expired_ = true;
  if (PeerLimits* peers = worker_.peerLimits()) {
    auto peer = peerOf(transport_->fd());
    if (peer && peers->limits(peer->second)) {
      // Past its address's share the connection ends at once: its first wait fails.
      if (peers->admit(peer->first)) {
        // Set only after admission, so the destructor never releases a share that was refused.
        limitedPeer_ = peer->first;
      } else {
        expired_ = true;
      }
    }
  }
}

// The peer's share arrives with the handover and is not admitted a second time.
Connection::Connection(Worker& worker, Handover handover)
    : ListedConnection(worker.nextProgressMark()),
      worker_(worker),
      transport_(std::move(handover.transport)),
      remote_(std::move(handover.remote)),
      limitedPeer_(std::move(handover.limitedPeer)) {
  worker_.attach(this);
  worker_.activeConnections().add();
  if (!worker_.watch(transport_->fd(), this)) expired_ = true;
}

Connection::~Connection() {
  if (limitedPeer_) worker_.peerLimits()->release(*limitedPeer_);
  // After a handover the transport is gone, and its place in the connection budget stays taken for
  // the next owner.
  if (transport_) {
    transport_->close();
    worker_.budgets().connections.giveBack(1);
  }
  (waiting_ ? worker_.waitingConnections() : worker_.activeConnections()).remove();
  worker_.detach(this);
}

Connection::Handover Connection::handOver() noexcept {
  if (transport_ && transport_->fd() >= 0) worker_.unwatch(transport_->fd());
  // A moved-from optional still holds a value, so the exchange empties it; otherwise the
  // destructor would release the share now handed over.
  return Handover{std::move(transport_), std::move(remote_), std::exchange(limitedPeer_, std::nullopt)};
}

void Connection::onReadiness(std::uint32_t events) noexcept {
  transport_->onReadiness(events);
  if (waiter_ == nullptr) return;
  // A hangup or error counts as both readable and writable, so that either kind of waiter wakes
  // and meets the failure in its own call.
  bool readable = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  bool writable = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
  if ((waitFor_ == Readiness::Readable && !readable) || (waitFor_ == Readiness::Writable && !writable))
    return;
  // Last: the connection may end inside.
  std::exchange(waiter_, nullptr)->ready(true);
}

void Connection::expire() {
  expired_ = true;
  // Taken out before the post, so that an event arriving in between can't resume the same waiter
  // twice.
  Waiter* waiter = std::exchange(waiter_, nullptr);
  // Resumed from the loop, not from inside the sweep that walks the connections.
  if (waiter != nullptr) worker_.post([waiter] { waiter->ready(false); });
}

bool Connection::takeBodyShare(std::size_t n) {
  return !limitedPeer_ || worker_.peerLimits()->takeBody(*limitedPeer_, n);
}

void Connection::giveBackBodyShare(std::size_t n) noexcept {
  if (limitedPeer_) worker_.peerLimits()->giveBackBody(*limitedPeer_, n);
}

void Connection::setDeadline(std::chrono::milliseconds limit) noexcept {
  deadline_ = std::chrono::steady_clock::now() + limit;
}

bool Connection::Receiving::attempt(Connection& c, Readiness& waitFor) noexcept {
  TransportResult read = c.transport_->receive(data, size);
  if (read.status == TransportResult::Status::Blocked) {
    waitFor = read.waitFor;
    return false;
  }
  // A failure becomes -1, while a finished read of 0 bytes stays 0 and doesn't count as progress.
  received = read.status == TransportResult::Status::Done ? static_cast<long>(read.bytes) : -1;
  if (received > 0) c.progressed();
  return true;
}

bool Connection::FileSending::attempt(Connection& c, Readiness& waitFor) noexcept {
  while (remaining > 0) {
    bool unsupported = false;
    TransportResult sent = c.transport_->sendFile(
        file, offset, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SIZE_MAX)), unsupported);
    if (sent.status == TransportResult::Status::Blocked) {
      waitFor = sent.waitFor;
      return false;
    }
    if (sent.status == TransportResult::Status::Failed) {
      // Unsupported leaves the rest of the range to the copying loop; Failed ends the send.
      outcome = unsupported ? Outcome::Unsupported : Outcome::Failed;
      return true;
    }
    if (sent.bytes == 0) {
      outcome = Outcome::Failed;  // the file is shorter than the response promised
      return true;
    }
    remaining -= sent.bytes;
    c.progressed();
  }
  return true;
}

base::Task<bool> Connection::sendFileRange(int file, std::uint64_t offset, std::uint64_t length) {
  if (transport_->canSendFile()) {
    SendFile send(*this, file, static_cast<off_t>(offset), length);
    SendFile::Outcome outcome = co_await send;
    if (outcome == SendFile::Outcome::Sent) co_return true;
    if (outcome == SendFile::Outcome::Failed) co_return false;
    // Copying goes on where sendFile stopped: with 20 of 50 bytes sent from offset 100, it starts
    // at 120 with 30 left.
    offset = static_cast<std::uint64_t>(send.offset);
    length = send.remaining;
  }
  auto copyBuffer = std::make_unique<char[]>(kCopyChunkSize);
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunkSize));
    ssize_t n = ::pread(file, copyBuffer.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Reading 0 bytes here means the file ended before the promised length, which fails like a
    // read error.
    if (n <= 0) co_return false;
    WriteAll copy(*this);
    copy.add(std::string_view(copyBuffer.get(), static_cast<std::size_t>(n)));
    // The write only views the buffer, so it must finish before the next pread overwrites it.
    if (!co_await copy) co_return false;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

}  // namespace web
