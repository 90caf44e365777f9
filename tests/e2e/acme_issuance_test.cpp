// The server binary gets its own certificate from a real ACME CA (Debian's pebble) on loopback: by HTTP-01 on
// its plain port, or by TLS-ALPN-01 on its HTTPS port when the CA can't reach the plain one. The certificate
// is in use at once, the plain port then redirects, and a restart serves the saved certificate from its
// first connection without ordering again.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../acme/pebble_server.hpp"
#include "support.hpp"
#include "web/server/tls_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;

// An order against pebble takes about a second; this is for a slow, busy machine.
constexpr auto kIssueWait = 60s;
const std::string kDomain = "shop.example";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The DER of the first certificate in a PEM file, or of the one a handshake showed.
std::string derOf(X509* certificate) {
  if (certificate == nullptr) return {};
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  std::string bytes = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length))
                                 : std::string();
  OPENSSL_free(der);
  return bytes;
}

std::string firstCertificateDer(const fs::path& pemFile) {
  FILE* file = std::fopen(pemFile.c_str(), "r");
  if (file == nullptr) return {};
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  std::string der = derOf(certificate);
  X509_free(certificate);
  return der;
}

class AcmeIssuance : public testing::Test {
 protected:
  void SetUp() override {
    if (!acmetest::PebbleServer::installed())
      GTEST_SKIP() << "pebble and pebble-challtestsrv are not installed (scripts/install-deps.sh test)";
    fs::copy(e2e::sourceDir() / "templates", dir_.path() / "templates", fs::copy_options::recursive);
    fs::copy(e2e::sourceDir() / "static", dir_.path() / "static", fs::copy_options::recursive);
  }

  // Pebble validating HTTP-01 on our plain port, or on a port where nothing answers (then TLS-ALPN-01 on
  // our HTTPS port is what is left).
  void startPebble(bool plainPortReachable) {
    acmetest::PebbleOptions options;
    options.httpPort = static_cast<std::uint16_t>(plainPortReachable ? plainPort_ : e2e::freePort());
    options.tlsPort = static_cast<std::uint16_t>(httpsPort_);
    auto started = pebble_.start((dir_.path() / "pebble").string(), options);
    ASSERT_TRUE(started) << started.error();
  }

  std::unique_ptr<ServerProcess> startServer() {
    auto server = std::make_unique<ServerProcess>(
        dir_.path(), std::map<std::string, std::string>{{"PORT", std::to_string(plainPort_)},
                                                        {"HTTPS_PORT", std::to_string(httpsPort_)},
                                                        {"DOMAIN", kDomain},
                                                        {"ACME_DIRECTORY", pebble_.directoryUrl()},
                                                        {"ACME_CA_ROOTS", pebble_.rootsFile()},
                                                        {"ACME_EMAIL", "owner@shop.example"},
                                                        {"CERT_DIR", certDir().string()}});
    EXPECT_TRUE(server->waitUntilListening(plainPort_)) << server->stderrText();
    EXPECT_TRUE(server->waitUntilListening(httpsPort_)) << server->stderrText();
    return server;
  }

  fs::path certDir() const { return dir_.path() / "certs"; }

  // A handshake with the HTTPS port for the site's name: the certificate it shows, as DER.
  std::string servedCertificate() {
    tlstest::TestPki pki;  // for its CA file: the handshake is looked at, not verified
    tlstest::ClientOptions options;
    options.serverName = kDomain;
    options.verify = false;
    tlstest::TlsClient client(static_cast<std::uint16_t>(httpsPort_), pki.caFile(), options);
    EXPECT_TRUE(client.connected()) << client.error();
    return derOf(client.peerCertificate());
  }

  void expectServedAndSaved(const ServerProcess& server) {
    const std::string saved = firstCertificateDer(certDir() / "certificate.pem");
    ASSERT_FALSE(saved.empty()) << server.stderrText();
    EXPECT_EQ(servedCertificate(), saved);
    // The plain port sends the site to HTTPS now, and keeps /health.
    auto page = e2e::request(plainPort_, "GET", "/over-mij");
    EXPECT_EQ(page.status, 301);
    EXPECT_EQ(page.header("Location").value_or(""),
              "https://" + kDomain + ":" + std::to_string(httpsPort_) + "/over-mij");
    EXPECT_EQ(e2e::request(plainPort_, "GET", "/health").status, 200);
    // Keys are the owner's alone, and so is the folder.
    struct stat info {};
    ASSERT_EQ(::stat((certDir() / "certificate-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(certDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }

  TempDir dir_;
  int plainPort_ = e2e::freePort();
  int httpsPort_ = e2e::freePort();
  acmetest::PebbleServer pebble_;
};

TEST_F(AcmeIssuance, ByHttp01OnThePlainPortThenServedAtOnceAndAfterARestart) {
  startPebble(true);
  auto server = startServer();
  ASSERT_TRUE(server->logged("HTTPS is on", kIssueWait)) << server->stderrText() << pebble_.log();
  EXPECT_NE(server->stderrText().find("HTTPS: no certificate yet"), std::string::npos);
  EXPECT_NE(server->stderrText().find("answering the http-01 challenge for " + kDomain), std::string::npos);
  expectServedAndSaved(*server);
  server.reset();

  // Restarted: the saved certificate from the first connection on, and no new order.
  auto again = startServer();
  EXPECT_EQ(servedCertificate(), firstCertificateDer(certDir() / "certificate.pem"));
  std::this_thread::sleep_for(1s);  // time for an order that shouldn't happen
  EXPECT_EQ(again->stderrText().find("HTTPS: no certificate yet"), std::string::npos) << again->stderrText();
  EXPECT_EQ(count(again->stderrText(), "acme: ordered"), 0u) << again->stderrText();
  EXPECT_EQ(e2e::request(plainPort_, "GET", "/").status, 301);
}

TEST_F(AcmeIssuance, ByTlsAlpn01OnTheHttpsPortWhenThePlainPortCantBeReached) {
  startPebble(false);
  auto server = startServer();
  ASSERT_TRUE(server->logged("HTTPS is on", kIssueWait)) << server->stderrText() << pebble_.log();
  EXPECT_NE(server->stderrText().find("answering the tls-alpn-01 challenge for " + kDomain),
            std::string::npos)
      << server->stderrText();
  expectServedAndSaved(*server);
}

}  // namespace
