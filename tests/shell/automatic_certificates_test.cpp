// Automatic certificates' answering side in a server of this process, on loopback: the CA's HTTP-01
// requests on the plain port and its TLS-ALPN-01 handshakes on the HTTPS port, answered from the board;
// the first start, whose HTTPS port completes nothing else; and the adoption of a certificate, after which
// HTTPS serves the site and the plain port redirects.

#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acme/local_challenge_board.hpp"
#include "acme/tls_alpn_certificate.hpp"
#include "automatic_certificates.hpp"
#include "contact/telegram.hpp"
#include "server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "tls_alpn_responder.hpp"
#include "web/server/http_server.hpp"
#include "web/server/tls_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using tlstest::ClientOptions;
using tlstest::TlsClient;

constexpr const char* kDomain = "site.example";
// The port the redirects name; the test's HTTPS listener is on another, which the redirect doesn't reach.
constexpr std::uint16_t kNamedHttpsPort = 8443;
constexpr std::uint64_t kHstsMaxAge = 600;
const std::string kToken = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA";
const std::string kKeyAuthorization = kToken + ".LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

std::filesystem::path siteTemplates() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  return std::filesystem::path(source ? source : "../..") / "templates";
}

std::optional<testsupport::Answer> plainRequest(std::uint16_t port, const std::string& method,
                                                const std::string& target) {
  RawClient client(port);
  if (!client.connected() ||
      !client.send(method + " " + target + " HTTP/1.1\r\nHost: " + kDomain + "\r\nConnection: close\r\n\r\n"))
    return std::nullopt;
  return client.read(method == "HEAD");
}

ClientOptions challengeClient(std::string name, std::string protocol = std::string(acme::kTlsAlpnProtocol)) {
  ClientOptions options;
  options.alpn = {std::move(protocol)};
  options.serverName = std::move(name);
  options.verify = false;
  return options;
}

// The acmeIdentifier extension's value and whether it is critical; empty when the certificate has none.
std::pair<std::vector<unsigned char>, bool> acmeIdentifierOf(X509* cert) {
  ASN1_OBJECT* oid = OBJ_txt2obj(acme::kAcmeIdentifierOid, 1);
  int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  if (at < 0) return {};
  X509_EXTENSION* extension = X509_get_ext(cert, at);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  return {{ASN1_STRING_get0_data(data), ASN1_STRING_get0_data(data) + ASN1_STRING_length(data)},
          X509_EXTENSION_get_critical(extension) == 1};
}

// What the CA finds in the extension: the DER OCTET STRING of the key authorization's SHA-256 digest.
std::vector<unsigned char> expectedIdentifier(const std::string& keyAuthorization) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(), digest);
  std::vector<unsigned char> value(2 + SHA256_DIGEST_LENGTH);
  value[0] = 0x04;
  value[1] = SHA256_DIGEST_LENGTH;
  std::copy(digest, digest + SHA256_DIGEST_LENGTH, value.begin() + 2);
  return value;
}

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type == GEN_DNS)
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  GENERAL_NAMES_free(general);
  return names;
}

// The site with automatic certificates, as main wires it, on two loopback listeners: plain and HTTPS.
class AutomaticSite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto templates = tmpl::parseGlob((siteTemplates() / "*.html").string());
    ASSERT_TRUE(templates) << templates.error().message;
    Config config;
    config.Domain = kDomain;
    server_ =
        std::make_unique<Server>(config, std::move(*templates), contact::ContactSettings{},
                                 std::make_unique<contact::TelegramNotifier>(contact::TelegramSettings{}),
                                 makeResponseHeaders(kHstsMaxAge, true));
    auto started = AutomaticCertificates::start();
    ASSERT_TRUE(started) << started.error();
    automatic_ = std::move(*started);
    server_->setupRoutes(kNamedHttpsPort, automatic_->board());
    automatic_->onFirstCertificate([this] { server_->redirectPlainHttp(); });

    std::vector<web::ListenerSetup> setups(2);
    setups[0].address = "127.0.0.1:0";
    setups[1].address = "127.0.0.1:0";
    setups[1].tls = automatic_->certificates().holder();
    auto listening = web::HttpServer::listen(std::move(setups), server_->routes(),
                                             testsupport::RunningServer::defaultOptions());
    ASSERT_TRUE(listening) << listening.error();
    listener_ = std::move(*listening);
    thread_ = std::thread([this] { (void)listener_->serve(); });
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t plainPort() const { return listener_->port(0); }
  std::uint16_t httpsPort() const { return listener_->port(1); }
  acme::ChallengeBoard& board() { return *automatic_->board(); }

  tlstest::TestPki pki_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<AutomaticCertificates> automatic_;
  std::unique_ptr<web::HttpServer> listener_;
  std::thread thread_;
};

TEST_F(AutomaticSite, PlainPortAnswersHttp01FromTheBoardAndNothingElseUnderItsFolder) {
  board().publishHttp(kToken, kKeyAuthorization);
  const std::string path = std::string("/.well-known/acme-challenge/") + kToken;
  auto answer = plainRequest(plainPort(), "GET", path);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kKeyAuthorization);
  EXPECT_EQ(answer->field("content-type"), "application/octet-stream");
  auto head = plainRequest(plainPort(), "HEAD", path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->field("content-length"), std::to_string(kKeyAuthorization.size()));

  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<Case> refused = {
      {"GET", "/.well-known/acme-challenge/unknownToken", 404},
      {"GET", "/.well-known/acme-challenge/", 404},
      {"GET", path + "/more", 404},
      {"GET", "/.well-known/acme-challenge/%65vaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", 404},
      {"GET", "/.well-known/acme-challenge/" + std::string(200, 'A'), 404},
      {"POST", path, 405},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto got = plainRequest(plainPort(), c.method, c.target);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body.find(kKeyAuthorization), std::string::npos);
  }
  board().withdrawHttp(kToken);
  auto withdrawn = plainRequest(plainPort(), "GET", path);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->status, 404);
}

TEST_F(AutomaticSite, AnAcmeTlsHandshakeGetsTheCertificateOfTheNamesAnswerAndNothingMore) {
  board().publishTlsAlpn(kDomain, kKeyAuthorization);
  for (const char* name : {"site.example", "SITE.Example"}) {
    SCOPED_TRACE(name);
    TlsClient ca(httpsPort(), pki_.caFile(), challengeClient(name));
    ASSERT_TRUE(ca.connected()) << ca.error();
    EXPECT_EQ(ca.protocol(), acme::kTlsAlpnProtocol);
    X509* cert = ca.peerCertificate();
    ASSERT_NE(cert, nullptr);
    auto [identifier, critical] = acmeIdentifierOf(cert);
    EXPECT_EQ(identifier, expectedIdentifier(kKeyAuthorization));
    EXPECT_TRUE(critical);
    EXPECT_EQ(dnsNames(cert), std::vector<std::string>{kDomain});
    // No application data: the server ends the connection after the handshake.
    EXPECT_TRUE(ca.closedWithin());
  }
  // A new key authorization for the name (a new order) gets a certificate of its own.
  const std::string next = "nextToken.LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";
  board().publishTlsAlpn(kDomain, next);
  TlsClient again(httpsPort(), pki_.caFile(), challengeClient(kDomain));
  ASSERT_TRUE(again.connected()) << again.error();
  EXPECT_EQ(acmeIdentifierOf(again.peerCertificate()).first, expectedIdentifier(next));

  // Names the board holds nothing for, no name at all, and a withdrawn answer: the handshake fails.
  board().withdrawTlsAlpn(kDomain);
  for (const char* name : {"other.example", "", kDomain}) {
    SCOPED_TRACE(name);
    TlsClient stranger(httpsPort(), pki_.caFile(), challengeClient(name));
    EXPECT_FALSE(stranger.connected());
  }
}

TEST_F(AutomaticSite, FirstStartServesTheSiteOverPlainHttpAndRefusesEveryOtherHandshakeAtOnce) {
  auto page = plainRequest(plainPort(), "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  // A plain answer never asks to keep to HTTPS.
  EXPECT_FALSE(page->field("strict-transport-security"));

  for (const char* protocol : {"h2", "http/1.1"}) {
    SCOPED_TRACE(protocol);
    auto began = std::chrono::steady_clock::now();
    TlsClient visitor(httpsPort(), pki_.caFile(), challengeClient(kDomain, protocol));
    EXPECT_FALSE(visitor.connected());
    EXPECT_NE(visitor.error().find("handshake failure"), std::string::npos) << visitor.error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
}

TEST_F(AutomaticSite, AnAdoptedCertificateServesHttpsAtOnceAndThePlainPortRedirectsFromThen) {
  testsupport::LogCapture log;
  // A pair that fails the checks is refused, and nothing changes.
  tlstest::CertificateFiles expired = pki_.issue("expired", tlstest::KeyKind::EcdsaP256, -48h, -24h);
  auto refused = automatic_->adopt(expired.certificate, expired.key);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("has expired"), std::string::npos) << refused.error();
  tlstest::CertificateFiles first = pki_.issue("first");
  tlstest::CertificateFiles other = pki_.issue("other");
  refused = automatic_->adopt(first.certificate, other.key);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("doesn't match"), std::string::npos) << refused.error();
  EXPECT_FALSE(TlsClient(httpsPort(), pki_.caFile()).connected());
  EXPECT_EQ(plainRequest(plainPort(), "GET", "/")->status, 200);

  ASSERT_TRUE(automatic_->adopt(first.certificate, first.key));
  EXPECT_EQ(log.count("Certificate in use: "), 1);
  TlsClient visitor(httpsPort(), pki_.caFile());
  ASSERT_TRUE(visitor.connected()) << visitor.error();
  EXPECT_EQ(visitor.peerName(), "first");
  ASSERT_TRUE(visitor.send("GET / HTTP/1.1\r\nHost: site.example\r\n\r\n"));
  auto page = visitor.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(page->field("strict-transport-security"), "max-age=600");

  auto redirected = plainRequest(plainPort(), "GET", "/contact?x=1");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 301);
  EXPECT_EQ(redirected->field("location"), "https://site.example:8443/contact?x=1");
  EXPECT_EQ(plainRequest(plainPort(), "GET", "/health")->status, 200);
  board().publishHttp(kToken, kKeyAuthorization);
  auto challenge = plainRequest(plainPort(), "GET", std::string("/.well-known/acme-challenge/") + kToken);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 200);
  EXPECT_EQ(challenge->body, kKeyAuthorization);
  // HTTP-01 is for plain HTTP alone.
  ASSERT_TRUE(visitor.send(std::string("GET /.well-known/acme-challenge/") + kToken +
                           " HTTP/1.1\r\nHost: site.example\r\n\r\n"));
  auto overTls = visitor.read();
  ASSERT_TRUE(overTls);
  EXPECT_EQ(overTls->status, 404);

  // The CA's handshakes are still answered beside the site's, for the renewals.
  board().publishTlsAlpn(kDomain, kKeyAuthorization);
  TlsClient ca(httpsPort(), pki_.caFile(), challengeClient(kDomain));
  ASSERT_TRUE(ca.connected()) << ca.error();
  EXPECT_EQ(acmeIdentifierOf(ca.peerCertificate()).first, expectedIdentifier(kKeyAuthorization));

  // A renewal: new connections get the new certificate, the one open keeps its own and goes on.
  tlstest::CertificateFiles renewed = pki_.issue("renewed");
  ASSERT_TRUE(automatic_->adopt(renewed.certificate, renewed.key));
  TlsClient later(httpsPort(), pki_.caFile());
  ASSERT_TRUE(later.connected()) << later.error();
  EXPECT_EQ(later.peerName(), "renewed");
  ASSERT_TRUE(visitor.send("GET /health HTTP/1.1\r\nHost: site.example\r\n\r\n"));
  auto health = visitor.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(visitor.peerName(), "first");

  // The adopted files are not watched (the manager hands over each pair whole), but a reload (SIGHUP)
  // loads them again, and names the file, not a setting, when it fails.
  std::filesystem::copy_file(first.certificate, renewed.certificate,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(automatic_->certificates().reloadIfChanged());
  std::filesystem::copy_file(first.key, renewed.key, std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(automatic_->certificates().reload());
  EXPECT_EQ(log.count("Certificate reloaded"), 1);
  std::filesystem::remove(renewed.key);
  EXPECT_FALSE(automatic_->certificates().reload());
  EXPECT_EQ(log.count("Failed to load certificate: can't read " + renewed.key.string()), 1);
  EXPECT_EQ(log.count("TLS_KEY_FILE"), 0);
}

// A made certificate is kept for its name and key authorization, and no more than the bound of them: the
// CA's several looks at one challenge cost one key, and stale answers don't pile up.
TEST(TlsAlpnResponder, KeepsABoundedNumberOfMadeCertificates) {
  auto board = std::make_shared<acme::LocalChallengeBoard>();
  TlsAlpnResponder responder(board);
  EXPECT_EQ(responder.contextFor(kDomain), nullptr);
  board->publishTlsAlpn(kDomain, kKeyAuthorization);
  auto first = responder.contextFor(kDomain);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->options().protocols, std::vector<std::string>{std::string(acme::kTlsAlpnProtocol)});
  EXPECT_TRUE(first->options().handshakeOnly);
  EXPECT_EQ(responder.contextFor("Site.Example"), first);

  for (std::size_t i = 0; i < kMaxKeptChallengeCertificates; ++i) {
    std::string name = "n" + std::to_string(i);
    name.append(".example");
    board->publishTlsAlpn(name, kKeyAuthorization);
    ASSERT_NE(responder.contextFor(name), nullptr);
  }
  auto again = responder.contextFor(kDomain);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);  // made anew: the oldest went to make room
}

}  // namespace
