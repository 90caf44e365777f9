// Instances that share the certificate work through one redis-server: two managers against pebble, each with
// its own CERT_DIR, board and HTTP-01 responder, order once between them, the CA's validation reaching the
// one that did not order, and both end up with the same certificate; a certificate left in the store that
// doesn't pass the checks is never used.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "acme/cert_dir.hpp"
#include "acme/certificate_info.hpp"
#include "acme/certificate_manager.hpp"
#include "acme/p256_key.hpp"
#include "acme/redis_certificate_share.hpp"
#include "acme/redis_order_lock.hpp"
#include "acme/shared_challenge_board.hpp"
#include "acme/tls_alpn_certificate.hpp"
#include "http01_responder.hpp"
#include "pebble_server.hpp"
#include "shared_redis.hpp"
#include "support/log_capture.hpp"

namespace acme {
namespace {

using namespace std::chrono_literals;
using acmetest::Http01Responder;
using acmetest::PebbleServer;
using testsupport::RedisProcess;

// A whole order against pebble takes a second or two; this is for a slow, busy machine.
constexpr auto kIssueWait = 60s;
const std::vector<std::string> kDomains = {"shop.example", "www.shop.example"};
const std::string kLockKey = "tarnwickholt:acme:shop.example:order-lock";
const std::string kCertificateKey = "tarnwickholt:acme:shop.example:certificate";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds most) {
  auto until = std::chrono::steady_clock::now() + most;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return done();
}

// What one instance is: its store connection, lock, board with the plain port's responder on it, share and
// manager, and the chains it was handed.
struct Instance {
  Instance(const RedisProcess& redis, std::string dir)
      : certDir(std::move(dir)),
        store(acmetest::sharedStoreOn(redis)),
        board(store, MirrorTiming{.interval = 50ms, .settle = 1s}),
        responder(board) {}

  void start(const PebbleServer& pebble, std::function<SystemTime()> clock = {}) {
    ManagerOptions options;
    if (clock) options.clock = std::move(clock);
    options.wakeInterval = 50ms;
    options.shareInterval = 200ms;
    options.lock = std::make_shared<RedisOrderLock>(store);
    options.share = std::make_shared<RedisCertificateShare>(store);
    manager = std::make_unique<CertificateManager>(
        ManagerSettings{pebble.directoryUrl(), "", pebble.rootsFile(), kDomains, certDir}, board,
        [this](const CertificatePaths& paths) {
          std::lock_guard lock(mutex);
          chains.push_back(readFile(paths.chainFile));
          if (onHanded) onHanded(chains.size());
        },
        options);
    manager->start();
  }
  std::vector<std::string> handed() {
    std::lock_guard lock(mutex);
    return chains;
  }

  std::string certDir;
  std::shared_ptr<SharedStore> store;
  SharedChallengeBoard board;
  Http01Responder responder;
  std::unique_ptr<CertificateManager> manager;
  std::mutex mutex;
  std::vector<std::string> chains;
  std::function<void(std::size_t handed)> onHanded;  // on the manager's thread, before it goes on
};

class SharedInstancesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RedisProcess::installed())
      GTEST_SKIP() << RedisProcess::binary() << " is not installed (scripts/install-deps.sh test)";
    char pattern[] = "/tmp/acme-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(redis_.start());
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  testsupport::LogCapture log_;
  RedisProcess redis_;
  std::string root_;
};

TEST_F(SharedInstancesTest, TwoInstancesOrderOnceAndBothServeTheCertificate) {
  if (!PebbleServer::installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps.sh test)";
  Instance orders(redis_, root_ + "/first/certs"), mirrors(redis_, root_ + "/second/certs");
  // The CA validates on the second instance's port alone: its answers come through the store.
  PebbleServer pebble;
  auto started =
      pebble.start(root_ + "/pebble", acmetest::PebbleOptions{.httpPort = mirrors.responder.port()});
  ASSERT_TRUE(started) << started.error();

  orders.start(pebble);
  ASSERT_TRUE(eventually([&] { return redis_.ask("EXISTS " + kLockKey) == "1"; }, 10s));
  mirrors.start(pebble);

  ASSERT_TRUE(eventually([&] { return !orders.handed().empty() && !mirrors.handed().empty(); }, kIssueWait))
      << pebble.log();
  EXPECT_EQ(orders.handed().front(), mirrors.handed().front());
  EXPECT_EQ(log_.count("acme: ordered a certificate for"), 1);
  EXPECT_EQ(log_.count("another instance got a certificate"), 1);
  EXPECT_GE(mirrors.responder.answered(), 2);  // both names validated by the instance that didn't order
  EXPECT_EQ(orders.responder.answered(), 0);
  EXPECT_EQ(mirrors.board.mirrored(), 0u);  // withdrawn everywhere once settled

  // Each has the certificate in its own CERT_DIR, with the key beside it.
  for (Instance* instance : {&orders, &mirrors}) {
    std::string chain = readFile(instance->certDir + "/" + std::string(kCertificateFile));
    auto key = P256Key::fromPem(readFile(instance->certDir + "/" + std::string(kCertificateKeyFile)));
    ASSERT_TRUE(key);
    EXPECT_EQ(chain, orders.handed().front());
    EXPECT_TRUE(keyMatches(chain, *key));
  }
  orders.manager->stop();
  mirrors.manager->stop();
  EXPECT_EQ(redis_.ask("EXISTS " + kLockKey), "0");  // released once the order was over
  std::size_t newOrders = 0;
  std::istringstream pebbleLog(pebble.log());
  for (std::string line; std::getline(pebbleLog, line);)
    if (line.find("POST /order-plz") != std::string::npos) ++newOrders;
  EXPECT_EQ(newOrders, 1u) << pebble.log();
  if (std::getenv("SHOW_INSTANCE_LOG") != nullptr)
    for (const std::string& line : log_.lines()) std::cout << line;
}

TEST_F(SharedInstancesTest, BothDueForRenewalAtOnceOneRenewsAndTheOtherTakesIt) {
  if (!PebbleServer::installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps.sh test)";
  Instance first(redis_, root_ + "/first/certs"), second(redis_, root_ + "/second/certs");
  PebbleServer pebble;
  auto started = pebble.start(root_ + "/pebble", acmetest::PebbleOptions{.httpPort = first.responder.port()});
  ASSERT_TRUE(started) << started.error();
  std::atomic<long long> offset{0};
  auto clock = [&offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset.load()); };
  // The renewed certificate is young by the real clock: the clock goes back as soon as one is handed over,
  // before the instance that got it looks at the clock again.
  for (Instance* instance : {&first, &second})
    instance->onHanded = [&offset](std::size_t handed) {
      if (handed == 2) offset = 0;
    };
  first.start(pebble, clock);
  second.start(pebble, clock);
  ASSERT_TRUE(eventually([&] { return !first.handed().empty() && !second.handed().empty(); }, kIssueWait))
      << pebble.log();
  auto issued = readChain(first.handed().front());
  ASSERT_TRUE(issued);
  EXPECT_EQ(log_.count("acme: ordered a certificate for"), 1);

  // Both clocks past the renewal point of either instance: both are due at the same moment.
  offset =
      std::chrono::duration_cast<std::chrono::seconds>(
          issued->notAfter - (issued->notAfter - issued->notBefore) / 4 - std::chrono::system_clock::now())
          .count();
  ASSERT_TRUE(
      eventually([&] { return first.handed().size() == 2 && second.handed().size() == 2; }, kIssueWait))
      << pebble.log();
  EXPECT_EQ(first.handed().back(), second.handed().back());
  EXPECT_NE(first.handed().back(), first.handed().front());
  std::this_thread::sleep_for(1s);  // nothing more: the renewed certificate isn't due
  EXPECT_EQ(log_.count("acme: ordered a certificate for"), 2) << testing::PrintToString(log_.lines());
  EXPECT_EQ(log_.count("is due for renewal"), 1);  // said by the one that renewed, once
  EXPECT_EQ(first.handed().size(), 2u);
  EXPECT_EQ(second.handed().size(), 2u);
}

// A certificate for the site made here (self-signed, for "shop.example"), and what the store may hold in
// its place.
struct Planted {
  const char* name;
  std::function<std::vector<std::string>(const TlsAlpnCertificate& good)> fields;  // chain, key, version
  bool taken;
};

class PlantedCertificateTest : public SharedInstancesTest, public testing::WithParamInterface<Planted> {};

TEST_P(PlantedCertificateTest, IsTakenOnlyWhenItPassesTheChecks) {
  auto made = makeTlsAlpnCertificate("shop.example", "token.thumbprint");
  ASSERT_TRUE(made) << made.error();
  std::vector<std::string> fields = GetParam().fields(*made);
  auto store = acmetest::sharedStoreOn(redis_);
  ASSERT_TRUE(
      store->command({"HSET", kCertificateKey, "chain", fields[0], "key", fields[1], "version", fields[2]}));

  std::string certDir = root_ + "/certs";
  std::atomic<int> handed{0};
  ManagerOptions options;
  options.wakeInterval = 50ms;
  options.shareInterval = 100ms;
  options.share = std::make_shared<RedisCertificateShare>(store);
  // No CA listens there: an instance that doesn't take the certificate fails to order and backs off.
  CertificateManager manager(
      ManagerSettings{"https://127.0.0.1:1/dir", "", "", {"shop.example"}, certDir},
      *std::make_shared<LocalChallengeBoard>(), [&](const CertificatePaths&) { ++handed; }, options);
  manager.start();
  if (GetParam().taken) {
    ASSERT_TRUE(eventually([&] { return handed.load() == 1; }, 10s));
    EXPECT_EQ(readFile(certDir + "/" + std::string(kCertificateFile)), made->certificatePem);
  } else {
    ASSERT_TRUE(eventually([&] { return log_.count("acme: the shared certificate is not used") == 1; }, 10s));
    std::this_thread::sleep_for(500ms);  // several of the share's rounds: refused once, not again
    EXPECT_EQ(log_.count("acme: the shared certificate is not used"), 1);
    EXPECT_EQ(handed.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(certDir + "/" + std::string(kCertificateFile)));
  }
  manager.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Store, PlantedCertificateTest,
    testing::Values(
        Planted{
            "AsItWasPut",
            [](const TlsAlpnCertificate& good) {
              return std::vector{good.certificatePem, good.keyPem, certificateVersion(good.certificatePem)};
            },
            true},
        Planted{"KeyOfAnotherCertificate",
                [](const TlsAlpnCertificate& good) {
                  return std::vector{good.certificatePem, P256Key::generate()->pem(),
                                     certificateVersion(good.certificatePem)};
                },
                false},
        Planted{"ForOtherNames",
                [](const TlsAlpnCertificate&) {
                  auto other = makeTlsAlpnCertificate("other.example", "token.thumbprint");
                  return std::vector{other->certificatePem, other->keyPem,
                                     certificateVersion(other->certificatePem)};
                },
                false},
        Planted{"VersionOfAnotherChain",
                [](const TlsAlpnCertificate& good) {
                  return std::vector{good.certificatePem, good.keyPem, certificateVersion("another chain")};
                },
                false},
        Planted{"NotAChain",
                [](const TlsAlpnCertificate& good) {
                  return std::vector<std::string>{"-----BEGIN CERTIFICATE-----\nAAAA\n", good.keyPem, "v1"};
                },
                false},
        Planted{"LargerThanAnyChain",
                [](const TlsAlpnCertificate& good) {
                  return std::vector<std::string>{good.certificatePem + std::string(300 * 1024, '\n'),
                                                  good.keyPem, "v1"};
                },
                false}),
    [](const testing::TestParamInfo<Planted>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace acme
