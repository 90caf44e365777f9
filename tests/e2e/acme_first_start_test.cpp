// The server binary started with automatic certificates and none yet: the plain port serves the site as
// without HTTPS, the HTTPS port listens and refuses every handshake but the CA's at once, the log says so,
// and a reload finds no certificate to load and changes nothing.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support.hpp"
#include "web/server/tls_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;

tlstest::ClientOptions offering(std::string protocol) {
  tlstest::ClientOptions options;
  options.alpn = {std::move(protocol)};
  options.serverName = "site.example";
  options.verify = false;
  return options;
}

TEST(AcmeFirstStart, ServesPlainHttpAndCompletesNoHandshakeWithoutAnAnswer) {
  TempDir dir;
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  fs::copy(e2e::sourceDir() / "static", dir.path() / "static", fs::copy_options::recursive);
  const int httpsPort = e2e::freePort();
  std::string why;
  // The directory is never asked here: no certificate manager runs in this build's start.
  auto server = ServerProcess::startListening(dir.path(),
                                              {{"ACME_DIRECTORY", "https://ca.invalid/directory"},
                                               {"DOMAIN", "site.example"},
                                               {"HTTPS_PORT", std::to_string(httpsPort)},
                                               {"CERT_DIR", (dir.path() / "certs").string()},
                                               {"HSTS_MAX_AGE", "600"}},
                                              &why);
  ASSERT_NE(server, nullptr) << why;
  ASSERT_TRUE(server->waitUntilListening(httpsPort)) << server->stderrText();
  EXPECT_TRUE(server->logged("HTTPS: no certificate yet")) << server->stderrText();

  auto page = e2e::request(server->port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.header("Location"));
  EXPECT_FALSE(page.header("Strict-Transport-Security"));
  EXPECT_EQ(e2e::request(server->port(), "GET", "/health").status, 200);
  EXPECT_EQ(e2e::request(server->port(), "GET", "/.well-known/acme-challenge/someToken").status, 404);

  tlstest::TestPki pki;  // for its CA file, which no handshake gets far enough to use
  for (const char* protocol : {"h2", "http/1.1", "acme-tls/1"}) {
    SCOPED_TRACE(protocol);
    auto began = std::chrono::steady_clock::now();
    tlstest::TlsClient client(static_cast<std::uint16_t>(httpsPort), pki.caFile(), offering(protocol));
    EXPECT_FALSE(client.connected());
    EXPECT_NE(client.error().find("handshake failure"), std::string::npos) << client.error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }

  // A reload with no certificate yet: the templates again, nothing to load, the site as before.
  server->signal(SIGHUP);
  EXPECT_TRUE(server->logged("Templates reloaded")) << server->stderrText();
  EXPECT_EQ(server->stderrText().find("Failed to load certificate"), std::string::npos);
  EXPECT_EQ(e2e::request(server->port(), "GET", "/").status, 200);
}

}  // namespace
