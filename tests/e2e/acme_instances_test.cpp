// Two server binaries with automatic certificates and one Redis as COOLDOWN_STORE, against pebble: one
// orders, the CA's HTTP-01 validation reaches the other (which answers from what it copied from the store),
// and both then serve the same certificate over HTTPS.

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "acme/pebble_server.hpp"
#include "support.hpp"
#include "support/redis_process.hpp"
#include "web/server/tls_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;

// An order against pebble takes a few seconds, and the instance that didn't order looks at the shared
// certificate every 20 s; this is for a slow, busy machine.
constexpr auto kIssueWait = 90s;
const std::string kLockKey = "tarnwickholt:acme:shop.example:order-lock";

int count(const std::string& text, const std::string& what) {
  int found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

TEST(AcmeInstances, TwoServersWithOneRedisOrderOnceAndServeTheSameCertificate) {
  if (!testsupport::RedisProcess::installed()) GTEST_SKIP() << "redis-server is not installed";
  if (!acmetest::PebbleServer::installed()) GTEST_SKIP() << "pebble is not installed";
  // A working folder each: the site's files, CERT_DIR and the process's own log.
  TempDir dir, ordersDir, mirrorsDir;
  for (const TempDir* work : {&ordersDir, &mirrorsDir}) {
    fs::copy(e2e::sourceDir() / "templates", work->path() / "templates", fs::copy_options::recursive);
    fs::copy(e2e::sourceDir() / "static", work->path() / "static", fs::copy_options::recursive);
  }
  testsupport::RedisProcess redis;
  ASSERT_TRUE(redis.start());
  const int ordersPort = e2e::freePort(), ordersHttps = e2e::freePort();
  const int mirrorsPort = e2e::freePort(), mirrorsHttps = e2e::freePort();
  // The CA validates HTTP-01 on the port of the instance that will not order.
  acmetest::PebbleServer pebble;
  auto started = pebble.start((dir.path() / "pebble").string(),
                              acmetest::PebbleOptions{.httpPort = static_cast<std::uint16_t>(mirrorsPort)});
  ASSERT_TRUE(started) << started.error();

  auto environment = [&](int port, int httpsPort, const TempDir& work) {
    return std::map<std::string, std::string>{
        {"ACME_DIRECTORY", pebble.directoryUrl()},
        {"ACME_CA_ROOTS", pebble.rootsFile()},
        {"DOMAIN", "shop.example"},
        {"PORT", std::to_string(port)},
        {"HTTPS_PORT", std::to_string(httpsPort)},
        {"CERT_DIR", (work.path() / "certs").string()},
        {"COOLDOWN_STORE", "redis://127.0.0.1:" + std::to_string(redis.port())}};
  };
  // The lock held by someone else while the second instance starts, so that its first attempt finds it
  // taken and it waits; freed, the first instance takes it at its start.
  ASSERT_EQ(redis.ask("SET " + kLockKey + " someone-else PX 60000"), "OK");
  auto mirrorsEnvironment = environment(mirrorsPort, mirrorsHttps, mirrorsDir);
  mirrorsEnvironment["LOG_LEVEL"] = "debug";  // for the line of its refused attempt
  ServerProcess mirrors(mirrorsDir.path(), mirrorsEnvironment);
  ASSERT_TRUE(mirrors.waitUntilListening(mirrorsPort)) << mirrors.stderrText();
  ASSERT_TRUE(mirrors.logged("acme: another instance is ordering; waiting", 30s)) << mirrors.stderrText();
  ASSERT_EQ(redis.ask("DEL " + kLockKey), "1");
  ServerProcess orders(ordersDir.path(), environment(ordersPort, ordersHttps, ordersDir));
  ASSERT_TRUE(orders.waitUntilListening(ordersPort)) << orders.stderrText();

  ASSERT_TRUE(orders.logged("Certificate in use", kIssueWait)) << orders.stderrText() << pebble.log();
  ASSERT_TRUE(mirrors.logged("Certificate in use", kIssueWait)) << mirrors.stderrText();
  std::string both = orders.stderrText() + mirrors.stderrText();
  EXPECT_EQ(count(both, "acme: ordered a certificate for"), 1) << both;
  EXPECT_EQ(count(mirrors.stderrText(), "another instance got a certificate"), 1);
  EXPECT_EQ(count(pebble.log(), "POST /order-plz"), 1) << pebble.log();
  // The CA's validation came to the instance that did not order.
  EXPECT_GE(
      count(pebble.log(), "shop.example:" + std::to_string(mirrorsPort) + "/.well-known/acme-challenge/"), 1);

  tlstest::TestPki pki;  // its CA file only; pebble's chain isn't checked here
  tlstest::ClientOptions options;
  options.serverName = "shop.example";
  options.verify = false;
  tlstest::TlsClient first(static_cast<std::uint16_t>(ordersHttps), pki.caFile(), options);
  tlstest::TlsClient second(static_cast<std::uint16_t>(mirrorsHttps), pki.caFile(), options);
  ASSERT_TRUE(first.connected()) << first.error();
  ASSERT_TRUE(second.connected()) << second.error();
  EXPECT_EQ(X509_cmp(first.peerCertificate(), second.peerCertificate()), 0);
  EXPECT_EQ(e2e::request(mirrorsPort, "GET", "/").status, 301);  // HTTPS is on there too
}

}  // namespace
