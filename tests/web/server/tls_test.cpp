// HTTPS in the server: the TLS context's checks of its files, requests over TLS beside a plain listener,
// protocol versions and ALPN, a certificate swapped while a connection is open, resumption by ticket across
// workers and after key rotations, and hostile traffic on the TLS port.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "tls_support.hpp"
#include "web/server/http_server.hpp"
#include "web/server/tls_context.hpp"
#include "web/server/tls_transport.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::textAnswer;
using tlstest::ClientOptions;
using tlstest::TestPki;
using tlstest::TlsClient;

// The letter moves on by 7 per byte and by one more every 251 bytes: index 0 gives 'a', 1 gives
// 'h', 251 gives 'q' (1758 % 26 = 16). The extra step breaks the 26-byte cycle, so a block put in
// the wrong place shows up. Bytes 4096 apart, for example, differ by 10 or 11 letters.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// A failed load is reported as a test failure but still returns, with null, because gtest's fatal
// ASSERT macros can't be used in a function that returns a value. A caller that goes on after a
// failure therefore holds a null context.
std::shared_ptr<const web::TlsContext> loadOrFail(const tlstest::CertificateFiles& files,
                                                  std::shared_ptr<web::TlsTicketKeys> keys = nullptr) {
  auto context = web::TlsContext::load(files.certificate, files.key, std::move(keys));
  EXPECT_TRUE(context) << (context ? "" : context.error().message);
  return context ? *context : nullptr;
}

// ---- the context's checks ------------------------------------------------------------------------------

struct LoadCase {
  // The files come from a function rather than as ready paths, because they must be made in the
  // running test's own TestPki, which doesn't exist yet when the cases are registered. `says`
  // needs to be only a part of the message.
  std::string name;
  std::function<std::pair<std::string, std::string>(TestPki&)> files;  // certificate, key
  web::TlsFile blamed;
  std::string says;
};

class TlsContextLoad : public ::testing::TestWithParam<LoadCase> {};

// The load has to fail before error() may be read, hence the ASSERT. Checking the blamed file
// apart from the text catches a message that is right but pinned on the wrong one of the two
// files.
TEST_P(TlsContextLoad, FailsNamingTheFileAndTheCause) {
  TestPki pki;
  auto [certificate, key] = GetParam().files(pki);
  auto context = web::TlsContext::load(certificate, key);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().file, GetParam().blamed);
  EXPECT_NE(context.error().message.find(GetParam().says), std::string::npos) << context.error().message;
}

// Each case spoils one thing and keeps the rest sound, so that the blame can fall in one place
// only.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsContextLoad,
    ::testing::Values(
        LoadCase{"MissingCertificate",
                 [](TestPki& p) {
                   auto f = p.issue("a");
                   // Nothing writes none.crt, while the key beside it is real.
                   return std::pair{(p.dir() / "none.crt").string(), f.key.string()};
                 },
                 web::TlsFile::Certificate, "No such file or directory"},
        LoadCase{"MissingKey",
                 [](TestPki& p) {
                   auto f = p.issue("a");
                   return std::pair{f.certificate.string(), (p.dir() / "none.key").string()};
                 },
                 web::TlsFile::Key, "No such file or directory"},
        LoadCase{"CertificateFileWithoutCertificate",
                 [](TestPki& p) {
                   auto f = p.issue("a");
                   return std::pair{p.write("junk.crt", "not a certificate\n").string(), f.key.string()};
                 },
                 web::TlsFile::Certificate, "holds no PEM certificate"},
        LoadCase{"KeyFileWithoutKey",
                 [](TestPki& p) {
                   auto f = p.issue("a");
                   // The certificate's own path is given as the key too: a readable PEM file, but
                   // one with no key block in it. This tells "no key inside" apart from "no such
                   // file".
                   return std::pair{f.certificate.string(), f.certificate.string()};
                 },
                 web::TlsFile::Key, "holds no PEM private key"},
        LoadCase{"KeyOfAnotherCertificate",
                 [](TestPki& p) {
                   auto a = p.issue("a");
                   auto b = p.issue("b");
                   // Both pairs are good on their own and signed by the same CA. Only mixing a's
                   // certificate with b's key makes them wrong, and it is the key that gets the
                   // blame.
                   return std::pair{a.certificate.string(), b.key.string()};
                 },
                 web::TlsFile::Key, "doesn't match the certificate"},
        LoadCase{"Expired",
                 [](TestPki& p) {
                   // The offsets count from now, so this certificate ran from two days ago to one
                   // day ago.
                   auto f = p.issue("old", tlstest::KeyKind::EcdsaP256, -48h, -24h);
                   return std::pair{f.certificate.string(), f.key.string()};
                 },
                 web::TlsFile::Certificate, "has expired"},
        LoadCase{"NotValidYet",
                 [](TestPki& p) {
                   // The mirror of the expired case: validity starts a day from now and ends a day
                   // later.
                   auto f = p.issue("future", tlstest::KeyKind::EcdsaP256, 24h, 48h);
                   return std::pair{f.certificate.string(), f.key.string()};
                 },
                 web::TlsFile::Certificate, "is not valid yet"}),
    testsupport::namedBy(&LoadCase::name));

// ---- a server with a TLS listener and a plain one -------------------------------------------------------

class TlsServer {
 public:
  // The order of the setups fixes the meaning of the port indexes: 0 is the TLS listener and 1 the
  // plain one, as tlsPort() and plainPort() assume. Port 0 in the addresses lets the system pick
  // free ports, so tests can run side by side.
  TlsServer(const web::Router& router, std::shared_ptr<web::TlsContextHolder> holder,
            web::ServerOptions options) {
    std::vector<web::ListenerSetup> setups(2);
    setups[0].address = "127.0.0.1:0";
    setups[0].tls = std::move(holder);
    setups[1].address = "127.0.0.1:0";
    auto server = web::HttpServer::listen(std::move(setups), router, std::move(options));
    EXPECT_TRUE(server) << (server ? "" : server.error());
    // After a failed listen the object stays empty: both port methods give 0, and the destructor
    // has nothing to stop.
    if (!server) return;
    server_ = std::move(*server);
    // The thread starts last, once server_ is set, because serve() blocks and its lambda reaches
    // server_ and result_ through `this`. The object must therefore stay where it is while the
    // thread runs.
    thread_ = std::thread([this] { result_ = server_->serve(); });
  }
  // stop() has to come before join(), or join() would wait for a serve() that nobody ended. The
  // early return matters as well: without a server no thread was started, and joining such a
  // std::thread throws.
  ~TlsServer() {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }
  std::uint16_t tlsPort() const { return server_ ? server_->port(0) : 0; }
  std::uint16_t plainPort() const { return server_ ? server_->port(1) : 0; }

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread thread_;
  std::expected<void, std::string> result_;
};

web::ServerOptions optionsWith(std::size_t threads) {
  web::ServerOptions options = testsupport::RunningServer::defaultOptions();
  options.threads = threads;
  return options;
}

// The fixture holds everything the server's handlers use. A test makes its TlsServer as a local,
// so the server is stopped and joined before the router, the large file's folder and the
// certificates go away.
class OverTls : public ::testing::Test {
 protected:
  OverTls() {
    const std::string& content = file;
    path = pki.dir() / "large.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any handler can open it.
    std::ofstream(path, std::ios::binary) << content;
    // The answer repeats the path, which lets a test tell which request it belongs to. Paths
    // without a route of their own, such as /a/page or /p7, are expected to land here.
    router.handle("/", web::Handler::Immediate([](web::Request& r) { return textAnswer("page " + r.path); }));
    router.handle("/secure", web::Handler::Immediate(
                                 [](web::Request& r) { return textAnswer(r.secure ? "secure" : "plain"); }));
    // The body may take up to 1 << 20 = 1,048,576 bytes, well above the 100,000 that the test
    // posts. Any error from readBody becomes a 413 with its text.
    router.handle("/echo", web::Handler::Waiting([](web::Request& r) -> base::Task<web::Response> {
                    auto body = co_await r.readBody(1 << 20);
                    if (!body) co_return web::Response::text(413, body.error());
                    co_return textAnswer("got " + *body);
                  }));
    // Each request opens the file anew, so every response has a descriptor of its own. The single
    // part starts at 0 and runs for the size of `file`, which must match what the constructor
    // wrote to disk.
    router.handle("/large", web::Handler::Immediate([this](web::Request&) {
                    web::Response response;
                    web::FileBody body;
                    body.file = web::FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                    body.parts = {{"", 0, file.size()}};
                    response.file = std::move(body);
                    return response;
                  }));
  }

  // The order of these members matters, since they are initialised as declared: `first` is issued
  // by `pki`, and `holder` loads `first` with `keys`. Moving one above what it uses would read an
  // object not yet built.
  TestPki pki;
  tlstest::CertificateFiles first = pki.issue("first");
  // Kept apart from the contexts so that a test can load a new certificate with the same ticket
  // keys.
  std::shared_ptr<web::TlsTicketKeys> keys = std::make_shared<web::TlsTicketKeys>();
  std::shared_ptr<web::TlsContextHolder> holder =
      std::make_shared<web::TlsContextHolder>(loadOrFail(first, keys));
  const std::string file = patterned(3'000'000);
  std::filesystem::path path;
  web::Router router;
};

TEST_F(OverTls, PagesFilesBodiesAndPipelinedRequests) {
  TlsServer server(router, holder, optionsWith(2));
  TlsClient client(server.tlsPort(), pki.caFile());
  ASSERT_TRUE(client.connected()) << client.error();
  // protocol() is the protocol agreed on by ALPN, not the TLS version.
  EXPECT_EQ(client.protocol(), "http/1.1");

  ASSERT_TRUE(client.send("GET /a/page HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "page /a/page");

  // Through the copy path: TLS can't sendfile.
  ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto large = client.read();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both 3,000,000-byte strings on a
  // mismatch.
  EXPECT_TRUE(large->body == file) << "got " << large->body.size() << " bytes";

  // A TLS record carries at most 16,384 bytes of plaintext, so this body needs at least seven, and
  // the server has to put it together from several reads.
  std::string body = patterned(100'000);
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  auto echoed = client.read();
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->body == "got " + body);

  // All 21 requests go out in one send, before any answer is read. The numbers in the paths then
  // show that the answers come back in the order of the requests, with none lost or doubled.
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  burst += "GET /secure HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < 20; ++i) {
    auto answer = client.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "page /p" + std::to_string(i));
  }
  auto secure = client.read();
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->body, "secure");

  // The plain listener of the same server serves the same routes, and says so.
  RawClient plain(server.plainPort());
  ASSERT_TRUE(plain.send("GET /secure HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto plainAnswer = plain.read();
  ASSERT_TRUE(plainAnswer);
  EXPECT_EQ(plainAnswer->body, "plain");

  // An orderly close ends with close_notify, which the client reads as the end of the stream.
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.read());
  EXPECT_TRUE(client.closedWithin());
}

// A version of 0 and an empty string leave the choice to OpenSSL. `served` says whether the
// handshake should succeed at all.
struct VersionCase {
  std::string name;
  int minVersion;
  int maxVersion;
  std::vector<std::string> alpn;
  bool served;
  std::string ciphers = "";
  std::string groups = "";
};

// WithParamInterface is used instead of TestWithParam because OverTls already derives from
// testing::Test, and a second copy of that base would make the fixture ambiguous.
class TlsVersions : public OverTls, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersions, OnlyTls12And13WithStrongSuitesAndHttp11) {
  const VersionCase& c = GetParam();
  TlsServer server(router, holder, optionsWith(1));
  ClientOptions options;
  options.minVersion = c.minVersion;
  options.maxVersion = c.maxVersion;
  options.alpn = c.alpn;
  options.ciphers = c.ciphers;
  options.groups = c.groups;
  TlsClient client(server.tlsPort(), pki.caFile(), options);
  ASSERT_EQ(client.connected(), c.served) << client.error();
  // For a refused client the failed handshake is the whole expectation, as there is no connection
  // to send on.
  if (!c.served) return;
  ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "page /x");
}

// Equal minimum and maximum versions pin the client to one version. The cases that name a cipher
// suite pin TLS 1.2, since that option doesn't govern the suites of TLS 1.3. The suites meant to
// be served must be ECDSA ones, because the fixture's certificate has issue()'s default P-256 key.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVersions,
    ::testing::Values(
        VersionCase{"Tls13", TLS1_3_VERSION, TLS1_3_VERSION, {"http/1.1"}, true},
        VersionCase{"Tls12", TLS1_2_VERSION, TLS1_2_VERSION, {"http/1.1"}, true},
        VersionCase{"Tls11", TLS1_1_VERSION, TLS1_1_VERSION, {"http/1.1"}, false},
        VersionCase{"Tls10", TLS1_VERSION, TLS1_VERSION, {"http/1.1"}, false},
        VersionCase{"NoAlpn", 0, 0, {}, true}, VersionCase{"OnlyH2Offered", 0, 0, {"h2"}, false},
        VersionCase{"H2AndHttp11Offered", 0, 0, {"h2", "http/1.1"}, true},
        VersionCase{"Tls12Chacha",
                    TLS1_2_VERSION,
                    TLS1_2_VERSION,
                    {"http/1.1"},
                    true,
                    "ECDHE-ECDSA-CHACHA20-POLY1305"},
        VersionCase{
            "Tls12Cbc", TLS1_2_VERSION, TLS1_2_VERSION, {"http/1.1"}, false, "ECDHE-ECDSA-AES128-SHA"},
        VersionCase{"Tls12WithoutForwardSecrecy",
                    TLS1_2_VERSION,
                    TLS1_2_VERSION,
                    {"http/1.1"},
                    false,
                    "AES128-GCM-SHA256"},
        VersionCase{"GroupP384", 0, 0, {"http/1.1"}, true, "", "P-384"},
        VersionCase{"GroupP521Only", 0, 0, {"http/1.1"}, false, "", "P-521"},
        VersionCase{"FiniteFieldGroupOnly", 0, 0, {"http/1.1"}, false, "", "ffdhe2048"}),
    testsupport::namedBy(&VersionCase::name));

TEST_F(OverTls, SwappedCertificateServesNewConnectionsWhileOpenOnesGoOn) {
  TlsServer server(router, holder, optionsWith(2));
  // This client must finish its handshake before the swap below, so that it stands for a
  // connection opened under the old certificate.
  TlsClient before(server.tlsPort(), pki.caFile());
  ASSERT_TRUE(before.connected()) << before.error();
  EXPECT_EQ(before.peerName(), "first");

  // The same CA signs the second certificate, so the new client still verifies it with an
  // unchanged caFile(). Only the name shown tells the two apart.
  holder->replace(loadOrFail(pki.issue("second"), keys));
  TlsClient after(server.tlsPort(), pki.caFile());
  ASSERT_TRUE(after.connected()) << after.error();
  EXPECT_EQ(after.peerName(), "second");

  // The older connection is asked too, after the swap: replacing the holder's context must not
  // take away the one that an open connection was made with.
  for (TlsClient* client : {&before, &after}) {
    ASSERT_TRUE(client->send("GET /still HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto answer = client->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "page /still");
  }
}

// ---- resumption ------------------------------------------------------------------------------------------

struct ResumeCase {
  std::string name;
  int version;
};

class TicketResumption : public OverTls, public ::testing::WithParamInterface<ResumeCase> {
 protected:
  // A session from one full handshake (with one request, so that a TLS 1.3 ticket has come).
  SSL_SESSION* firstSession(std::uint16_t port, int version) {
    ClientOptions options;
    // Both handshakes of a resumption have to use the same version, so firstSession() and
    // resumes() pin it alike.
    options.minVersion = options.maxVersion = version;
    TlsClient client(port, pki.caFile(), options);
    EXPECT_TRUE(client.connected()) << client.error();
    EXPECT_FALSE(client.resumed());
    EXPECT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(client.read());
    // The caller owns the session and frees it. It outlives this client, whose connection ends on
    // return.
    return client.session();
  }
  // True only when the handshake was resumed and a request was then answered on it, so a
  // resumption that leaves a broken connection doesn't count. The session is only lent, which lets
  // one ticket be tried again and again. Any newer ticket goes away with the client, so each later
  // call still tests the original one.
  bool resumes(std::uint16_t port, int version, SSL_SESSION* session) {
    ClientOptions options;
    options.minVersion = options.maxVersion = version;
    options.session = session;
    TlsClient client(port, pki.caFile(), options);
    if (!client.connected() || !client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") || !client.read())
      return false;
    return client.resumed();
  }
};

TEST_P(TicketResumption, EveryWorkerResumesATicketAnotherIssued) {
  TlsServer server(router, holder, optionsWith(4));
  SSL_SESSION* session = firstSession(server.tlsPort(), GetParam().version);
  ASSERT_NE(session, nullptr);
  // Enough connections, each accepted by whichever worker wakes, that every worker takes some.
  int resumed = 0;
  constexpr int kConnections = 40;
  // Each call adds 1 or 0, and the sum has to reach all 40. If each of the four workers sealed
  // tickets with keys of its own, only the connections that met the issuing worker would resume.
  for (int i = 0; i < kConnections; ++i) resumed += resumes(server.tlsPort(), GetParam().version, session);
  SSL_SESSION_free(session);
  EXPECT_EQ(resumed, kConnections);
}

TEST_P(TicketResumption, TicketsOutliveOneKeyRotationAndNotTwo) {
  // The keys take their time from this counter, so the test can move hours ahead without waiting.
  // It is atomic because the test changes it while the server's threads may read the clock, and it
  // is declared before the server so that it outlives those reads.
  std::atomic<std::int64_t> hours{0};
  auto rotating = std::make_shared<web::TlsTicketKeys>(
      [&hours] { return std::chrono::steady_clock::time_point(std::chrono::hours(hours.load())); });
  // The swap comes before the first handshake, so the first ticket is already sealed with the
  // rotating keys.
  holder->replace(loadOrFail(first, rotating));
  TlsServer server(router, holder, optionsWith(2));
  const int version = GetParam().version;

  SSL_SESSION* session = firstSession(server.tlsPort(), version);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(resumes(server.tlsPort(), version, session));
  // The count is added as a number of hours, so it must be one in the constant's own unit.
  hours += web::kTicketKeyRotation.count();  // the key that sealed it is now the previous one
  EXPECT_TRUE(resumes(server.tlsPort(), version, session));
  hours += web::kTicketKeyRotation.count();  // and now it is gone
  EXPECT_FALSE(resumes(server.tlsPort(), version, session));
  SSL_SESSION_free(session);

  // The clock isn't needed to retire a key.
  session = firstSession(server.tlsPort(), version);
  rotating->rotate();
  EXPECT_TRUE(resumes(server.tlsPort(), version, session));
  rotating->rotate();
  EXPECT_FALSE(resumes(server.tlsPort(), version, session));
  SSL_SESSION_free(session);
}

TEST_P(TicketResumption, ResumesAcrossACertificateReload) {
  TlsServer server(router, holder, optionsWith(2));
  SSL_SESSION* session = firstSession(server.tlsPort(), GetParam().version);
  ASSERT_NE(session, nullptr);
  // The new context gets another certificate but the same `keys`. A ticket is opened with those
  // keys, so a renewal doesn't cost returning clients a full handshake. Loading without `keys`
  // here would break that link.
  holder->replace(loadOrFail(pki.issue("renewed"), keys));
  EXPECT_TRUE(resumes(server.tlsPort(), GetParam().version, session));
  SSL_SESSION_free(session);
}

INSTANTIATE_TEST_SUITE_P(Versions, TicketResumption,
                         ::testing::Values(ResumeCase{"Tls13", TLS1_3_VERSION},
                                           ResumeCase{"Tls12", TLS1_2_VERSION}),
                         testsupport::namedBy(&ResumeCase::name));

// ---- hostile traffic -------------------------------------------------------------------------------------

std::string helloHeader(std::size_t helloLength) {
  // The last three bytes hold the claimed length, highest byte first: 512 becomes 00 02 00, and 64
  // * 1024 becomes 01 00 00. Three bytes reach up to 16,777,215. The claim is independent of how
  // much the caller appends, which is how the cases promise more than they send. The braces build
  // the string byte by byte, so the zero bytes stay in it.
  return std::string{0x16,
                     0x03,
                     0x01,
                     0x02,
                     0x00,
                     0x01,
                     static_cast<char>(helloLength >> 16),
                     static_cast<char>(helloLength >> 8 & 0xff),
                     static_cast<char>(helloLength & 0xff)};
}

// An empty `answer` means that the connection must end without a single byte sent back.
struct HostileCase {
  std::string name;
  std::string bytes;
  std::string answer;  // what comes before the close
};

class HostileTls : public OverTls, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTls, ClosedQuietlyWithinTheHandshakeLimit) {
  web::ServerOptions options = optionsWith(1);
  // Well below the head's limit, so that a close within the patience is the handshake's own limit.
  options.limits.tlsHandshakeTimeout = 300ms;
  testsupport::LogCapture log;
  // Made after the log capture, so the server starts and stops while its log lines are still being
  // caught.
  TlsServer server(router, holder, options);
  RawClient client(server.tlsPort());
  ASSERT_TRUE(client.connected());
  // The case that sends nothing skips the send, and the open, silent connection is itself the
  // test.
  if (!GetParam().bytes.empty()) {
    ASSERT_TRUE(client.send(GetParam().bytes));
  }
  EXPECT_TRUE(client.closedWithin());
  // Read after the close, so that it covers everything the server sent and not just the first part
  // to arrive.
  EXPECT_EQ(client.rest(), GetParam().answer);

  // The server serves on.
  TlsClient fine(server.tlsPort(), pki.caFile());
  ASSERT_TRUE(fine.connected()) << fine.error();
  // None of these clients may leave a log line, or anyone who can connect could fill the log.
  // Calling front() on an empty list is no danger here, since gtest evaluates the streamed message
  // only when the check fails.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// Strings with zero bytes are given an explicit length, because a plain literal would stop at the
// first zero. The two hello cases claim 65,536 and 512 bytes but send only 8,000 and 100 after the
// header, so neither ever completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTls,
    ::testing::Values(HostileCase{"PlainHttp", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                  std::string(web::kPlainHttpOnTlsAnswer)},
                      HostileCase{"PlainHttpWithABody",
                                  "POST /contact HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                                  std::string(web::kPlainHttpOnTlsAnswer)},
                      HostileCase{"GarbageRecord",
                                  std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'x'), ""},
                      HostileCase{"BinaryNoise", std::string(64, '\0'), ""},
                      HostileCase{"OversizeClientHello", helloHeader(64 * 1024) + std::string(8000, 'x'), ""},
                      HostileCase{"NothingSent", "", ""},
                      HostileCase{"ClientHelloThatStalls", helloHeader(512) + std::string(100, 'x'), ""},
                      HostileCase{"FirstBytesThatStall", std::string("\x16\x03", 2), ""}),
    testsupport::namedBy(&HostileCase::name));

// The answer is a constant with its length written into it, so an edit to its text can leave that
// number behind. The body is what follows the blank line: with 150 bytes in all and the blank line
// found at 100, it has 150 - 100 - 4 = 46. The "\r\n" after the number keeps 46 from matching 460.
TEST(PlainHttpOnTlsAnswer, SaysItsLengthRight) {
  std::string_view answer = web::kPlainHttpOnTlsAnswer;
  std::size_t headEnd = answer.find("\r\n\r\n");
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(answer.size() - headEnd - 4) + "\r\n"),
            std::string_view::npos);
}

TEST_F(OverTls, HandshakesPastTheBoundWaitWhileEstablishedConnectionsAreServed) {
  web::ServerOptions options = optionsWith(1);
  options.limits.maxHandshakesPerWorker = 2;
  options.limits.tlsHandshakeTimeout = 1500ms;
  TlsServer server(router, holder, options);
  // Its handshake is over before the others connect, so it no longer takes one of the two places.
  TlsClient established(server.tlsPort(), pki.caFile());
  ASSERT_TRUE(established.connected()) << established.error();

  // Plain TCP clients that never send a byte: each keeps a handshake open until the time limit
  // ends it.
  RawClient stalled1(server.tlsPort());
  RawClient stalled2(server.tlsPort());
  std::this_thread::sleep_for(200ms);  // both taken by the worker, holding its two handshakes
  // The stalled handshakes have used up about 200 ms of their 1.5 s by now, leaving roughly 1.3 s
  // to wait. That is why the check below asks for 1 s and not for the full limit.
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> newcomerDone{false};
  std::chrono::steady_clock::duration newcomerTook{};
  // The client's constructor blocks until its handshake ends, so it gets a thread of its own and
  // leaves this one free to use the established connection. newcomerTook needs no lock, as it is
  // read only after join().
  std::thread newcomer([&] {
    TlsClient late(server.tlsPort(), pki.caFile());
    EXPECT_TRUE(late.connected()) << late.error();
    newcomerTook = std::chrono::steady_clock::now() - start;
    newcomerDone = true;
  });

  ASSERT_TRUE(established.send("GET /meanwhile HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto answer = established.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "page /meanwhile");
  newcomer.join();
  ASSERT_TRUE(newcomerDone);
  // It waited for a stalled handshake to run out of time (at 1.5 s) before its own began.
  EXPECT_GE(newcomerTook, 1s);
  EXPECT_TRUE(stalled1.closedWithin());
  EXPECT_TRUE(stalled2.closedWithin());
}

TEST_F(OverTls, IdleTlsConnectionsMakeRoomAtTheConnectionCap) {
  web::ServerOptions options = optionsWith(1);
  options.limits.maxConnections = 2;
  TlsServer server(router, holder, options);
  TlsClient oldest(server.tlsPort(), pki.caFile());
  TlsClient newer(server.tlsPort(), pki.caFile());
  // Each client finishes one request, so both are idle keep-alive connections rather than new
  // ones. The pause after each makes `oldest` the one that has been idle longer.
  for (TlsClient* client : {&oldest, &newer}) {
    ASSERT_TRUE(client->connected()) << client->error();
    ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(client->read());
    std::this_thread::sleep_for(50ms);  // so that their idle times differ
  }
  TlsClient third(server.tlsPort(), pki.caFile());
  ASSERT_TRUE(third.connected()) << third.error();
  ASSERT_TRUE(third.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(third.read());
  // Room for the third connection came from the longest idle one. The request on `newer` below
  // shows that no more was closed than needed.
  EXPECT_TRUE(oldest.closedWithin());
  ASSERT_TRUE(newer.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(newer.read());
}

// ---- handshakes given to another context -------------------------------------------------------------

// A site whose handshakes offering "x-proof/1" for the name proof.test go to a context of their own, which
// shows the certificate "proof" and ends each connection with its handshake.
class SwitchedTls : public OverTls {
 protected:
  web::TlsOptions switching() {
    web::TlsOptions options;
    options.switchingProtocols = {"x-proof/1"};
    // The lambda keeps its own shared_ptr to the context, so it stays valid however long the
    // options live. Both the protocol and the name must match; anything else gets null, which
    // refuses the handshake.
    options.switchTo = [proof = proof](std::string_view protocol,
                                       std::string_view name) -> std::shared_ptr<const web::TlsContext> {
      return protocol == "x-proof/1" && name == "proof.test" ? proof : nullptr;
    };
    return options;
  }
  static ClientOptions offering(std::string protocol, std::string name) {
    ClientOptions options;
    options.alpn = {std::move(protocol)};
    options.serverName = std::move(name);
    options.verify = false;
    return options;
  }
  std::shared_ptr<const web::TlsContext> proofContext() {
    web::TlsOptions options;
    options.protocols = {"x-proof/1"};
    options.handshakeOnly = true;
    tlstest::CertificateFiles files = pki.issue("proof");
    auto context = web::TlsContext::load(files.certificate, files.key, nullptr, options);
    EXPECT_TRUE(context) << (context ? "" : context.error().message);
    return context ? *context : nullptr;
  }
  // Built while the fixture is constructed, which works because the OverTls base, with its `pki`,
  // is complete by then. It has to be ready before switching() copies it.
  std::shared_ptr<const web::TlsContext> proof = proofContext();
};

TEST_F(SwitchedTls, TheSwitchedProtocolGetsTheOtherContextAndEveryOtherHandshakeTheSites) {
  auto site = web::TlsContext::load(first.certificate, first.key, keys, switching());
  ASSERT_TRUE(site) << site.error().message;
  TlsServer server(router, std::make_shared<web::TlsContextHolder>(*site), optionsWith(2));

  TlsClient proven(server.tlsPort(), pki.caFile(), offering("x-proof/1", "proof.test"));
  ASSERT_TRUE(proven.connected()) << proven.error();
  EXPECT_EQ(proven.protocol(), "x-proof/1");
  EXPECT_EQ(proven.peerName(), "proof");
  // The handshake was the answer: the server ends the connection without waiting for a request.
  EXPECT_TRUE(proven.closedWithin());

  // The same name as before but the ordinary protocol: the name alone must not lead to the other
  // context.
  TlsClient visitor(server.tlsPort(), pki.caFile(), offering("http/1.1", "proof.test"));
  ASSERT_TRUE(visitor.connected()) << visitor.error();
  EXPECT_EQ(visitor.peerName(), "first");
  ASSERT_TRUE(visitor.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto answer = visitor.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "page /a");

  // The switch has nothing for another name: that handshake fails rather than showing the site's.
  TlsClient stranger(server.tlsPort(), pki.caFile(), offering("x-proof/1", "other.test"));
  EXPECT_FALSE(stranger.connected());
  EXPECT_NE(stranger.error().find("handshake failure"), std::string::npos) << stranger.error();
}

TEST_F(SwitchedTls, WithoutACertificateOnlyTheSwitchedHandshakesCompleteAndOthersFailAtOnce) {
  auto waiting = web::TlsContext::withoutCertificate(keys, switching());
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_FALSE((*waiting)->hasCertificate());
  TlsServer server(router, std::make_shared<web::TlsContextHolder>(*waiting), optionsWith(1));

  // With no certificate to show, neither the protocol the site would normally serve nor an unknown
  // one can be accepted, even for the name that the switch knows.
  for (const char* protocol : {"http/1.1", "h2"}) {
    SCOPED_TRACE(protocol);
    // Taken before the client is made, because its constructor runs the whole handshake and that
    // is the time being measured.
    auto began = std::chrono::steady_clock::now();
    TlsClient refused(server.tlsPort(), pki.caFile(), offering(protocol, "proof.test"));
    EXPECT_FALSE(refused.connected());
    EXPECT_NE(refused.error().find("handshake failure"), std::string::npos) << refused.error();
    // An alert at the ClientHello, long before the handshake's time limit would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, web::Limits{}.tlsHandshakeTimeout / 2);
  }
  TlsClient proven(server.tlsPort(), pki.caFile(), offering("x-proof/1", "proof.test"));
  ASSERT_TRUE(proven.connected()) << proven.error();
  EXPECT_EQ(proven.peerName(), "proof");
  EXPECT_TRUE(proven.closedWithin());
}

}  // namespace
