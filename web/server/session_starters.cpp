/*
 * Turns an accepted socket into an HTTP/1.x session, directly or through a TLS transport. The TLS
 * path counts a handshake first, and both early exits return that count and the connection's
 * budget unit.
 */
#include "web/server/session_starters.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "web/server/http1_session.hpp"
#include "web/server/tcp_transport.hpp"
#include "web/server/tls_context.hpp"
#include "web/server/tls_transport.hpp"

namespace web {

void PlainHttpStarter::start(Worker& worker, int fd) noexcept { Http1Session::start(worker, fd); }

bool TlsHttpStarter::admits(const Worker& worker) const noexcept {
  return worker.handshakes() < worker.limits().maxHandshakesPerWorker;
}

void TlsHttpStarter::start(Worker& worker, int fd) noexcept {
  // Counted before the transport exists, because the callback handed to it is what later takes the
  // count back.
  worker.beginHandshake();
  std::unique_ptr<TlsTransport> transport;
  try {
    transport =
        TlsTransport::create(fd, worker.limits().sendBufferBytes, holder_->current(),
                             worker.limits().tlsHandshakeTimeout, [&worker] { worker.endHandshake(); });
  } catch (...) {
    transport.reset();
  }
  if (!transport) {
    // No memory for the connection: its socket closes and its counts go back.
    ::close(fd);
    worker.endHandshake();
    worker.budgets().connections.giveBack(1);
    return;
  }
  std::string remote;
  try {
    // A peer whose address can't be had yields an empty string and is still served; only an
    // exception, such as a failed allocation, drops the connection.
    remote = peerAddressText(fd);
  } catch (...) {
    transport.reset();  // closes the socket and ends the handshake it counted
    worker.budgets().connections.giveBack(1);
    return;
  }
  Http1Session::serve(worker, std::move(transport), std::move(remote));
}

}  // namespace web
