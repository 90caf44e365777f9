#include "web/server/tls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "web/server/tls_context.hpp"

namespace web {

namespace {

// Pieces smaller than this are gathered into one write, so that a head and a small body go out as one
// record: one TLS record holds at most 16 KiB of plaintext.
constexpr std::size_t kGatherBytes = 16 * 1024;
// What is read and dropped of a plain HTTP request before its 400 and the close, so that the close
// doesn't reset the connection under the answer.
constexpr std::size_t kPlainHttpDrainBytes = 64 * 1024;

}  // namespace

// The socket as OpenSSL's BIO: reads hand out the first bytes looked at before, then go to the TCP
// transport (keeping its edge-triggered readiness); writes go to it too.
struct TlsTransport::Bio {
  static TlsTransport& of(BIO* bio) noexcept { return *static_cast<TlsTransport*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* data, std::size_t size, std::size_t* read) noexcept {
    BIO_clear_retry_flags(bio);
    TlsTransport& t = of(bio);
    *read = 0;
    if (t.firstGiven_ < t.firstLength_) {
      std::size_t n = std::min(size, t.firstLength_ - t.firstGiven_);
      std::memcpy(data, t.first_ + t.firstGiven_, n);
      t.firstGiven_ += n;
      *read = n;
      return 1;
    }
    if (t.state_ != State::Open) {
      // A handshake that sends more than any client needs is someone else's experiment.
      if (t.handshakeInput_ >= kMaxHandshakeInputBytes) return 0;
      size = std::min(size, kMaxHandshakeInputBytes - t.handshakeInput_);
    }
    TransportResult r = t.tcp_.receive(data, size);
    if (r.status == TransportResult::Status::Blocked) {
      BIO_set_retry_read(bio);
      return 0;
    }
    if (r.status == TransportResult::Status::Failed || r.bytes == 0) return 0;
    if (t.state_ != State::Open) t.handshakeInput_ += r.bytes;
    *read = r.bytes;
    return 1;
  }

  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) noexcept {
    BIO_clear_retry_flags(bio);
    TlsTransport& t = of(bio);
    *written = 0;
    iovec piece{const_cast<char*>(data), size};
    TransportResult r = t.tcp_.send(std::span<const iovec>(&piece, 1), t.moreFollows_);
    if (r.status == TransportResult::Status::Blocked) {
      BIO_set_retry_write(bio);
      return 0;
    }
    if (r.status == TransportResult::Status::Failed) return 0;
    *written = r.bytes;
    return 1;
  }

  static long control(BIO*, int command, long, void*) noexcept {
    // Writes go straight to the socket, so there is never anything to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* bio) noexcept {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once for the process and kept to its end.
  static BIO_METHOD* method() noexcept {
    static BIO_METHOD* made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "web socket");
      if (m == nullptr) return m;
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return made;
  }
};

std::unique_ptr<TlsTransport> TlsTransport::create(int fd, int sendBufferBytes,
                                                   std::shared_ptr<const TlsContext> context,
                                                   std::chrono::milliseconds handshakeLimit,
                                                   std::move_only_function<void()> handshakeEnded) noexcept {
  SSL* ssl = nullptr;
  BIO* bio = nullptr;
  BIO_METHOD* method = Bio::method();
  if (method != nullptr && context) {
    ssl = SSL_new(context->native());
    bio = ssl != nullptr ? BIO_new(method) : nullptr;
  }
  std::unique_ptr<TlsTransport> transport;
  if (bio != nullptr) {
    try {
      transport.reset(new TlsTransport(fd, sendBufferBytes, std::move(context), handshakeLimit,
                                       std::move(handshakeEnded)));
    } catch (...) {
    }
  }
  if (!transport) {
    if (bio != nullptr) BIO_free(bio);
    if (ssl != nullptr) SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, transport.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  transport->ssl_ = ssl;
  return transport;
}

TlsTransport::TlsTransport(int fd, int sendBufferBytes, std::shared_ptr<const TlsContext> context,
                           std::chrono::milliseconds handshakeLimit,
                           std::move_only_function<void()> handshakeEnded) noexcept
    : tcp_(fd, sendBufferBytes),
      context_(std::move(context)),
      handshakeDeadline_(std::chrono::steady_clock::now() + handshakeLimit),
      handshakeEnded_(std::move(handshakeEnded)) {}

TlsTransport::~TlsTransport() {
  close();
  if (ssl_ != nullptr) SSL_free(ssl_);
  ERR_clear_error();
}

void TlsTransport::endHandshake() noexcept {
  if (!handshakeEnded_) return;
  auto ended = std::move(handshakeEnded_);
  handshakeEnded_ = nullptr;
  ended();
}

void TlsTransport::fail() noexcept {
  state_ = State::Failed;
  ERR_clear_error();
  endHandshake();
}

std::chrono::steady_clock::time_point TlsTransport::deadline() const noexcept {
  if (state_ == State::Open) return std::chrono::steady_clock::time_point::max();
  return handshakeDeadline_;
}

bool TlsTransport::readable() const noexcept {
  // A handshake or read that waits to write is tried again (and then says so) rather than waited for
  // with the wrong readiness; a failed transport is tried to learn that it failed.
  if (state_ == State::Failed || waitsToWrite_) return true;
  if (state_ != State::FirstBytes && SSL_has_pending(ssl_) == 1) return true;
  return tcp_.readable();
}

// Reads the first bytes and judges them; true when the handshake may go on.
bool TlsTransport::readFirstBytes(TransportResult& result) noexcept {
  for (;;) {
    switch (classifyFirstBytes(std::string_view(first_, firstLength_))) {
      case FirstBytes::Handshake:
        state_ = State::Handshake;
        return true;
      case FirstBytes::NeedMore:
        break;
      case FirstBytes::PlainHttp:
        answerPlainHttp();
        fail();
        result = TransportResult::failed();
        return false;
      case FirstBytes::HelloTooLarge:
      case FirstBytes::NotTls:
        fail();
        result = TransportResult::failed();
        return false;
    }
    TransportResult r = tcp_.receive(first_ + firstLength_, kFirstBytesLength - firstLength_);
    if (r.status == TransportResult::Status::Blocked) {
      result = r;
      return false;
    }
    if (r.status == TransportResult::Status::Failed || r.bytes == 0) {
      fail();
      result = TransportResult::failed();
      return false;
    }
    firstLength_ += r.bytes;
  }
}

void TlsTransport::answerPlainHttp() noexcept {
  // The request came whole in its first packets, as a request this short does: what is there is read and
  // dropped, the answer goes out (the socket's buffer is empty, so it goes whole), and the sending side
  // ends, so that the close that follows shows the client its answer rather than a reset.
  char scratch[4096];
  for (std::size_t drained = 0; drained < kPlainHttpDrainBytes;) {
    TransportResult r = tcp_.receive(scratch, sizeof scratch);
    if (r.status != TransportResult::Status::Done || r.bytes == 0) break;
    drained += r.bytes;
  }
  iovec piece{const_cast<char*>(kPlainHttpOnTlsAnswer.data()), kPlainHttpOnTlsAnswer.size()};
  tcp_.send(std::span<const iovec>(&piece, 1), false);
  tcp_.shutdownSending();
}

bool TlsTransport::advance(TransportResult& result) noexcept {
  if (state_ == State::Open) return true;
  if (state_ == State::Failed) {
    result = TransportResult::failed();
    return false;
  }
  if (state_ == State::FirstBytes && !readFirstBytes(result)) return false;
  waitsToWrite_ = false;
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    state_ = State::Open;
    const TlsContext* serving = TlsContext::serving(ssl_);
    if (serving != nullptr && serving->options().handshakeOnly) {
      // The handshake was the whole answer: close_notify, and the connection ends without a request.
      shutdownSending();
      fail();
      result = TransportResult::failed();
      return false;
    }
    endHandshake();
    return true;
  }
  result = afterFailure(ret, true);
  // The end of the stream in the middle of a handshake is a failure, whatever OpenSSL calls it.
  if (result.status == TransportResult::Status::Done) {
    fail();
    result = TransportResult::failed();
  }
  return false;
}

TransportResult TlsTransport::afterFailure(int ret, bool reading) noexcept {
  int error = SSL_get_error(ssl_, ret);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return TransportResult::blocked(Readiness::Readable);
    case SSL_ERROR_WANT_WRITE:
      if (reading) waitsToWrite_ = true;
      return TransportResult::blocked(Readiness::Writable);
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify (or its plain close, which the context treats the same): the end of its
      // stream for a read; nothing more can be written.
      ERR_clear_error();
      if (reading) return TransportResult::done(0);
      return TransportResult::failed();
    default:
      fail();
      return TransportResult::failed();
  }
}

TransportResult TlsTransport::receive(char* data, std::size_t size) noexcept {
  TransportResult result;
  if (!advance(result)) return result;
  waitsToWrite_ = false;
  if (size == 0) return TransportResult::done(0);
  std::size_t n = 0;
  int ret = SSL_read_ex(ssl_, data, size, &n);
  if (ret == 1) return TransportResult::done(n);
  return afterFailure(ret, true);
}

TransportResult TlsTransport::send(std::span<const iovec> pieces, bool more) noexcept {
  TransportResult result;
  if (!advance(result)) {
    if (result.status == TransportResult::Status::Done) return TransportResult::failed();
    return result;
  }
  if (pieces.empty()) return TransportResult::done(0);
  // The same pieces come again after a write that had to wait, so the same bytes are gathered again: the
  // buffer may differ (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER), the bytes and their count don't.
  thread_local char gathered[kGatherBytes];
  const char* data = static_cast<const char*>(pieces[0].iov_base);
  std::size_t length = pieces[0].iov_len;
  std::size_t total = 0;
  for (const iovec& piece : pieces) total += piece.iov_len;
  if (pieces.size() > 1 && length < kGatherBytes) {
    length = 0;
    for (const iovec& piece : pieces) {
      std::size_t n = std::min(piece.iov_len, kGatherBytes - length);
      std::memcpy(gathered + length, piece.iov_base, n);
      length += n;
      if (length == kGatherBytes) break;
    }
    data = gathered;
  }
  if (length == 0) return TransportResult::done(0);
  moreFollows_ = more || length < total;
  std::size_t written = 0;
  int ret = SSL_write_ex(ssl_, data, length, &written);
  moreFollows_ = false;
  if (ret == 1) return TransportResult::done(written);
  return afterFailure(ret, false);
}

TransportResult TlsTransport::sendFile(int, off_t&, std::size_t, bool& unsupported) noexcept {
  // File bytes have to be encrypted on their way: the session reads and sends them instead.
  unsupported = true;
  return TransportResult::failed();
}

void TlsTransport::shutdownSending() noexcept {
  if (state_ == State::Open && !closeNotifySent_ && tcp_.fd() >= 0) {
    closeNotifySent_ = true;
    // Sent at once if the socket takes it; a close_notify that can't go now is left out, since the
    // connection ends anyway.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  tcp_.shutdownSending();
}

void TlsTransport::close() noexcept {
  tcp_.close();
  endHandshake();
}

std::string_view TlsTransport::protocol() const noexcept {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &name, &length);
  if (name == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(name), length);
}

bool TlsTransport::resumed() const noexcept { return state_ == State::Open && SSL_session_reused(ssl_) == 1; }

}  // namespace web
