// The certificate manager against a real ACME CA (Debian's pebble) on loopback: first issuance by HTTP-01,
// renewal by a moved clock, rejected nonces, a failing challenge, the CA down at renewal, a restart in the
// middle of an order, and files in CERT_DIR that can't be used.

#include "acme/certificate_manager.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "acme/ca_http.hpp"
#include "acme/ca_session.hpp"
#include "acme/cert_dir.hpp"
#include "acme/certificate_info.hpp"
#include "acme/order_flow.hpp"
#include "acme/renewal_state.hpp"
#include "base/logger.hpp"
#include "http01_responder.hpp"
#include "memory_board.hpp"
#include "pebble_server.hpp"
#include "support/log_capture.hpp"

namespace acme {
namespace {

using namespace std::chrono_literals;
using acmetest::Http01Responder;
using acmetest::MemoryBoard;
using acmetest::PebbleOptions;
using acmetest::PebbleServer;

// A whole order against pebble takes well under a second; this is for a slow, busy machine.
constexpr auto kIssueWait = 60s;
// Long enough for the manager to have done something it shouldn't (it looks at the clock every 20 ms).
constexpr auto kQuietWait = 1500ms;
constexpr std::chrono::milliseconds kWake{20};

const std::vector<std::string> kDomains = {"shop.example", "www.shop.example"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds most) {
  auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The handovers the manager made, as the shell would take them.
class Handovers {
 public:
  void add(const CertificatePaths& paths) {
    std::lock_guard lock(mutex_);
    paths_.push_back(paths);
    chains_.push_back(readFile(paths.chainFile));
    changed_.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds most = kIssueWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, most, [&] { return paths_.size() >= count; });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }
  std::string chain(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return chains_.at(i);
  }
  CertificatePaths paths(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return paths_.at(i);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CertificatePaths> paths_;
  std::vector<std::string> chains_;
};

class CertificateManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!PebbleServer::installed())
      GTEST_SKIP() << "pebble and pebble-challtestsrv are not installed (Debian's pebble package; "
                      "scripts/install-deps.sh test installs it)";
    char pattern[] = "/tmp/acme-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    certDir_ = root_ + "/certs";
  }
  void TearDown() override {
    manager_.reset();
    pebble_.stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void startPebble(PebbleOptions options = {}, bool wrongAnswers = false) {
    responder_ = std::make_unique<Http01Responder>(board_, wrongAnswers);
    options.httpPort = responder_->port();
    auto started = pebble_.start(root_ + "/pebble", options);
    ASSERT_TRUE(started) << started.error();
  }

  ManagerSettings settings() const {
    return ManagerSettings{pebble_.directoryUrl(), "owner@shop.example", pebble_.rootsFile(), domains_,
                           certDir_};
  }

  void startManager(bool plainPortOpen = true) {
    manager_.reset();
    ManagerOptions options;
    options.plainPortOpen = plainPortOpen;
    options.clock = [this] {
      return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load());
    };
    options.wakeInterval = kWake;
    manager_ = std::make_unique<CertificateManager>(
        settings(), board_, [this](const CertificatePaths& paths) { handovers_.add(paths); }, options);
    manager_->start();
  }

  std::string path(std::string_view name) const { return certDir_ + "/" + std::string(name); }

  RenewalState state() const {
    auto parsed = parseRenewalState(readFile(path(kStateFile)));
    return parsed ? *parsed : RenewalState{};
  }

  void issueFirst() {
    startPebble();
    startManager();
    ASSERT_TRUE(handovers_.waitFor(1)) << pebble_.log();
    manager_.reset();
  }

  // Moves the manager's clock `by` on from now.
  void moveClockTo(SystemTime when) {
    offset_ =
        std::chrono::duration_cast<std::chrono::seconds>(when - std::chrono::system_clock::now()).count();
  }

  std::string root_;
  std::string certDir_;
  MemoryBoard board_;
  std::unique_ptr<Http01Responder> responder_;
  PebbleServer pebble_;
  std::atomic<long long> offset_{0};
  std::vector<std::string> domains_ = kDomains;
  Handovers handovers_;
  std::unique_ptr<CertificateManager> manager_;
};

TEST_F(CertificateManagerTest, IssuesByHttp01SavesEverythingPrivatelyAndDoesNotOrderAgainAtTheNextStart) {
  testsupport::LogCapture log;
  startPebble();
  startManager();
  ASSERT_TRUE(handovers_.waitFor(1)) << pebble_.log();
  CertificatePaths paths = handovers_.paths(0);
  EXPECT_EQ(paths.chainFile, path(kCertificateFile));
  EXPECT_EQ(paths.keyFile, path(kCertificateKeyFile));

  auto info = readChain(handovers_.chain(0));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->names, kDomains);
  auto key = P256Key::fromPem(readFile(paths.keyFile));
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(keyMatches(handovers_.chain(0), *key));

  EXPECT_EQ(modeOf(certDir_), kFolderMode);
  EXPECT_EQ(modeOf(path(kCertificateKeyFile)), kKeyMode);
  EXPECT_EQ(modeOf(path(kAccountKeyFile)), kKeyMode);
  EXPECT_FALSE(std::filesystem::exists(path(kOrderKeyFile)));  // it became the certificate's key
  for (const auto& entry : std::filesystem::directory_iterator(certDir_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  // Each name's answer was up while the CA looked, and is down now.
  EXPECT_EQ(board_.publications(), 2);
  EXPECT_EQ(board_.published(), 0u);
  EXPECT_GE(responder_->answered(), 2);
  RenewalState after = state();
  EXPECT_EQ(after.orderUrl, "");
  EXPECT_EQ(after.failures, 0);
  EXPECT_EQ(log.count("acme: ordered a certificate for shop.example, www.shop.example"), 1);

  // The next start hands the saved certificate over at once and asks the CA for nothing.
  testsupport::LogCapture again;
  startManager();
  ASSERT_TRUE(handovers_.waitFor(2, 10s));
  EXPECT_EQ(handovers_.chain(1), handovers_.chain(0));
  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(handovers_.count(), 2u);
  EXPECT_EQ(again.count("acme: ordered"), 0);
  EXPECT_EQ(board_.publications(), 2);
}

TEST_F(CertificateManagerTest, RenewsWhenAThirdOfTheLifetimeRemains) {
  testsupport::LogCapture log;
  issueFirst();
  auto first = readChain(handovers_.chain(0));
  ASSERT_TRUE(first);
  auto lifetime = first->notAfter - first->notBefore;

  // A day before the renewal point nothing happens...
  moveClockTo(first->notAfter - lifetime / 3 - lifetime / 30 - 24h);
  startManager();
  ASSERT_TRUE(handovers_.waitFor(2, 10s));  // the saved one, at start
  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(handovers_.count(), 2u);

  // ...and once a quarter of it remains, the certificate is renewed.
  moveClockTo(first->notAfter - lifetime / 4);
  ASSERT_TRUE(handovers_.waitFor(3)) << pebble_.log();
  offset_ = 0;  // the new certificate is young by the real clock
  auto renewed = readChain(handovers_.chain(2));
  ASSERT_TRUE(renewed);
  EXPECT_NE(handovers_.chain(2), handovers_.chain(0));
  EXPECT_EQ(renewed->names, kDomains);
  EXPECT_GE(log.count("is due for renewal"), 1);
}

TEST_F(CertificateManagerTest, ANameAddedToTheDomainsGetsANewCertificateWhileTheOldOneServes) {
  issueFirst();
  domains_.push_back("shop.example.test");
  testsupport::LogCapture log;
  startManager();
  ASSERT_TRUE(handovers_.waitFor(3, 20s)) << testing::PrintToString(log.lines());
  EXPECT_EQ(handovers_.chain(1), handovers_.chain(0));  // the old one at start
  auto renewed = readChain(handovers_.chain(2));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->names, domains_);
  EXPECT_EQ(log.count(", not for shop.example, www.shop.example, shop.example.test; ordering a new one"), 1);
}

TEST_F(CertificateManagerTest, RejectedNoncesAreSentAgainWithFreshOnes) {
  base::setLogLevel(base::LogLevel::Debug);
  testsupport::LogCapture log;
  startPebble(PebbleOptions{.nonceRejectPercent = 40});
  startManager();
  bool issued = handovers_.waitFor(1);
  base::setLogLevel(base::LogLevel::Info);
  ASSERT_TRUE(issued) << pebble_.log();
  EXPECT_GE(log.count("acme: the CA refused a nonce"), 1);
  EXPECT_EQ(state().failures, 0);
}

TEST_F(CertificateManagerTest, AChallengeThatFailsTriesTheOtherTypeThenBacksOffAndWithdrawsItsAnswers) {
  testsupport::LogCapture log;
  startPebble({}, /*wrongAnswers=*/true);
  startManager();
  ASSERT_TRUE(waitFor([&] { return state().failures == 1; }, kIssueWait)) << pebble_.log();
  RenewalState failed = state();
  ASSERT_TRUE(failed.nextAttempt && failed.lastAttempt);
  EXPECT_EQ(std::chrono::round<std::chrono::minutes>(*failed.nextAttempt - *failed.lastAttempt), 1min);
  EXPECT_EQ(failed.orderUrl, "");  // an invalid order is not resumed
  EXPECT_EQ(log.count("acme: the http-01 challenge for "), 1);
  EXPECT_EQ(log.count("; trying tls-alpn-01"), 1);
  EXPECT_EQ(log.count("acme: answering the tls-alpn-01 challenge for "), 1);
  EXPECT_GE(log.count("acme: the attempt failed"), 1);
  EXPECT_EQ(board_.published(), 0u);
  EXPECT_GE(board_.publications(), 2);  // one of each type at least
  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(state().failures, 1);  // no new attempt inside the back-off
  EXPECT_EQ(handovers_.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path(kCertificateFile)));
}

TEST_F(CertificateManagerTest, WithThePlainPortClosedOnlyTlsAlpn01IsAnswered) {
  testsupport::LogCapture log;
  startPebble();
  startManager(/*plainPortOpen=*/false);
  // No TLS-ALPN-01 responder listens here (the HTTPS listener's part), so the attempt fails.
  ASSERT_TRUE(waitFor([&] { return state().failures == 1; }, kIssueWait)) << pebble_.log();
  EXPECT_GE(board_.tlsAlpnPublications(), 1);
  EXPECT_EQ(board_.publications(), board_.tlsAlpnPublications());
  EXPECT_EQ(board_.published(), 0u);
  EXPECT_EQ(responder_->answered(), 0);
  EXPECT_EQ(log.count("acme: answering the http-01"), 0);
}

TEST_F(CertificateManagerTest, TheCaDownAtRenewalKeepsTheOldCertificateAndTheGrowingBackoffSurvivesARestart) {
  issueFirst();
  std::string chain = handovers_.chain(0);
  auto first = readChain(chain);
  ASSERT_TRUE(first);
  pebble_.stop();

  testsupport::LogCapture log;
  moveClockTo(first->notAfter - (first->notAfter - first->notBefore) / 4);
  startManager();
  ASSERT_TRUE(handovers_.waitFor(2, 10s));
  EXPECT_EQ(handovers_.chain(1), chain);  // the old one, in service
  ASSERT_TRUE(waitFor([&] { return state().failures == 1; }, kIssueWait));
  RenewalState once = state();
  EXPECT_EQ(std::chrono::round<std::chrono::minutes>(*once.nextAttempt - *once.lastAttempt), 1min);
  EXPECT_GE(log.count("the current certificate stays in service"), 1);

  // Past the first back-off, the second attempt fails too and waits twice as long.
  offset_ += 61;
  ASSERT_TRUE(waitFor([&] { return state().failures == 2; }, kIssueWait));
  RenewalState twice = state();
  EXPECT_EQ(std::chrono::round<std::chrono::minutes>(*twice.nextAttempt - *twice.lastAttempt), 2min);

  // A restart keeps the count and the wait: no attempt before it is over.
  startManager();
  ASSERT_TRUE(handovers_.waitFor(3, 10s));
  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(state().failures, 2);
  EXPECT_EQ(readFile(path(kCertificateFile)), chain);
  EXPECT_EQ(handovers_.count(), 3u);
}

TEST_F(CertificateManagerTest, ACertificateThatCantBeSavedIsKeptAndSavedLaterRatherThanOrderedAgain) {
  testsupport::LogCapture log;
  startPebble();
  // A folder in the chain's place: renaming the new chain onto it fails.
  std::filesystem::create_directories(path(kCertificateFile) + "/in-the-way");
  startManager();
  ASSERT_TRUE(
      waitFor([&] { return log.count("acme: the new certificate could not be saved") == 1; }, kIssueWait))
      << pebble_.log();
  EXPECT_EQ(handovers_.count(), 0u);  // never used before it is saved
  EXPECT_NE(state().orderUrl, "");    // so that a restart fetches it again

  std::filesystem::remove_all(path(kCertificateFile));
  offset_ += 61;  // past the wait before saving again
  ASSERT_TRUE(handovers_.waitFor(1));
  EXPECT_TRUE(readChain(readFile(path(kCertificateFile))));
  EXPECT_EQ(log.count("acme: ordered"), 1);
  EXPECT_EQ(state().orderUrl, "");
}

enum class CutAt { OrderPending, OrderValidChainUnsaved };

class RestartMidOrderTest : public CertificateManagerTest, public testing::WithParamInterface<CutAt> {};

TEST_P(RestartMidOrderTest, TheOrderInTheStateFileIsResumedRatherThanOrderedAgain) {
  startPebble();
  // What a run cut short leaves: the account key, the order in the state file and, once the order is
  // valid, the key it was finalized with; no certificate.
  CertDir dir(certDir_);
  ASSERT_TRUE(dir.prepare());
  auto accountKey = P256Key::generate();
  ASSERT_TRUE(accountKey);
  ASSERT_TRUE(dir.write(kAccountKeyFile, accountKey->pem(), kKeyMode));
  CaHttp http(CaHttpOptions{pebble_.rootsFile(), {}, std::string(net::kCurlLibrary)},
              std::make_shared<StopSignal>());
  CaSession session(http, *accountKey, pebble_.directoryUrl());
  ASSERT_TRUE(session.loadDirectory());
  ASSERT_TRUE(session.account(""));
  std::string orderUrl;
  if (GetParam() == CutAt::OrderPending) {
    auto order = session.newOrder(kDomains, "");
    ASSERT_TRUE(order) << order.error().message;
    orderUrl = order->url;
  } else {
    StopSignal stop;
    OrderSteps steps{
        session, board_, stop, kDomains, std::string(kHttp01), "", {}, {}, [](const std::string&) {}};
    steps.rememberOrder = [&](const std::string& url) -> std::expected<void, std::string> {
      orderUrl = url;
      return {};
    };
    steps.orderKey = [&]() -> std::expected<P256Key, std::string> {
      auto kept = dir.read(kOrderKeyFile);
      if (kept && *kept) return P256Key::fromPem(**kept);
      auto fresh = P256Key::generate();
      if (fresh) {
        EXPECT_TRUE(dir.write(kOrderKeyFile, fresh->pem(), kKeyMode));
      }
      return fresh;
    };
    auto issued = runOrder(steps, "");
    ASSERT_TRUE(issued) << issued.error().error.message;  // ...and then the process ended before saving
  }
  RenewalState cut;
  cut.orderUrl = orderUrl;
  cut.challenge = std::string(kHttp01);
  ASSERT_TRUE(dir.write(kStateFile, renderRenewalState(cut), kPublicMode));

  testsupport::LogCapture log;
  startManager();
  ASSERT_TRUE(handovers_.waitFor(1)) << pebble_.log();
  EXPECT_EQ(log.count("acme: resuming the order " + orderUrl), 1);
  EXPECT_EQ(log.count("acme: ordered"), 0);
  auto info = readChain(handovers_.chain(0));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->names, kDomains);
  EXPECT_EQ(state().orderUrl, "");
}

INSTANTIATE_TEST_SUITE_P(Cuts, RestartMidOrderTest,
                         testing::Values(CutAt::OrderPending, CutAt::OrderValidChainUnsaved));

TEST_F(CertificateManagerTest, AnAccountKeyThatCantBeReadIsNamedLeftAsItIsAndNothingIsOrdered) {
  testsupport::LogCapture log;
  startPebble();
  CertDir dir(certDir_);
  ASSERT_TRUE(dir.prepare());
  // A key made here and cut off after its first line of data, as a save cut short would leave it.
  auto made = P256Key::generate();
  ASSERT_TRUE(made) << made.error();
  const std::string whole = made->pem();
  const std::string damaged = whole.substr(0, whole.find('\n', whole.find('\n') + 1) + 1);
  ASSERT_LT(damaged.size(), whole.size());
  writeFile(path(kAccountKeyFile), damaged);
  startManager();
  ASSERT_TRUE(
      waitFor([&] { return log.count(path(kAccountKeyFile) + " is not a usable account key") == 1; }, 10s));
  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(readFile(path(kAccountKeyFile)), damaged);
  EXPECT_EQ(board_.publications(), 0);
  EXPECT_EQ(handovers_.count(), 0u);
}

struct Damage {
  const char* name;
  std::string_view file;
  std::function<std::string(const std::string& intact)> damage;
  bool ordersAgain;  // the certificate can't be used any more
};

class DamagedFileTest : public CertificateManagerTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedFileTest, IsNamedAtStartAndSetAsideAsItWas) {
  const Damage& damage = GetParam();
  issueFirst();
  std::string intact = readFile(path(damage.file));
  std::string damaged = damage.damage(intact);
  writeFile(path(damage.file), damaged);

  testsupport::LogCapture log;
  startManager();
  ASSERT_TRUE(handovers_.waitFor(2)) << pebble_.log();
  EXPECT_EQ(log.count("acme: " + path(damage.file) + " "), 1);
  EXPECT_EQ(log.count("acme: ordered"), damage.ordersAgain ? 1 : 0);
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(certDir_))
    if (entry.path().filename().string().starts_with(std::string(damage.file) + ".corrupt-"))
      kept = readFile(entry.path().string()) == damaged;
  EXPECT_TRUE(kept) << "the damaged file is kept aside as it was";
  EXPECT_TRUE(readChain(handovers_.chain(1)));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    testing::Values(Damage{"ChainCutOff", kCertificateFile,
                           [](const std::string& s) { return s.substr(0, s.size() / 2); }, true},
                    Damage{"KeyOfAnotherCertificate", kCertificateKeyFile,
                           [](const std::string&) { return P256Key::generate()->pem(); }, true},
                    Damage{"StateNotJson", kStateFile, [](const std::string& s) { return s.substr(0, 7); },
                           false}),
    [](const testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

// A CA that takes the connection and never answers: stop() ends the wait at once, well before any of the
// call's own time limits.
TEST(CertificateManagerStop, IsPromptWhileACallToTheCaHangs) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 8);
  char pattern[] = "/tmp/acme-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string root = pattern;
  MemoryBoard board;
  {
    testsupport::LogCapture log;
    CertificateManager manager(
        ManagerSettings{"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/dir", "", "",
                        kDomains, root + "/certs"},
        board, [](const CertificatePaths&) {});
    manager.start();
    ASSERT_TRUE(waitFor(
        [&] { return std::filesystem::exists(root + "/certs/" + std::string(kAccountKeyFile)); }, 10s));
    std::this_thread::sleep_for(300ms);  // the directory call is under way, held by the silent peer
    auto started = std::chrono::steady_clock::now();
    manager.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  ::close(listener);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace acme
