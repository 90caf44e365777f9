#include "acme/certificate_manager.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "acme/ca_http.hpp"
#include "acme/ca_session.hpp"
#include "acme/cert_dir.hpp"
#include "acme/certificate_info.hpp"
#include "acme/limits.hpp"
#include "acme/order_flow.hpp"
#include "acme/p256_key.hpp"
#include "acme/renewal_state.hpp"
#include "acme/renewal_timing.hpp"
#include "acme/stop_signal.hpp"
#include "base/logger.hpp"

namespace acme {
namespace {

using base::LogLevel;

struct HeldCertificate {
  std::string chainPem;
  std::string keyPem;
  CertificateInfo info;
  bool fromShare = false;  // taken from the other instances, so not put back there
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Whether a certificate for `names` is one for `wanted`, in any order.
bool sameNames(std::vector<std::string> names, std::vector<std::string> wanted) {
  std::sort(names.begin(), names.end());
  std::sort(wanted.begin(), wanted.end());
  return names == wanted;
}

std::string dateOf(SystemTime when) {
  std::string text = formatRfc3339(when);
  text[10] = ' ';
  text.back() = ' ';
  return text + "UTC";
}

}  // namespace

struct CertificateManager::State {
  State(ManagerSettings s, ChallengeBoard& b, CertificateReady r, ManagerOptions o)
      : settings(std::move(s)),
        board(b),
        ready(std::move(r)),
        options(std::move(o)),
        dir(settings.certDir),
        stop(std::make_shared<StopSignal>()),
        http(CaHttpOptions{settings.caRootsFile, options.proxies, options.curlLibrary}, stop),
        random(std::random_device{}()) {
    if (!options.lock) options.lock = std::make_shared<SoleInstanceLock>();
  }

  void run();
  void readCertDir();
  void step();
  SystemTime due(SystemTime now);
  void attempt(SystemTime now);
  std::expected<IssuedCertificate, OrderFailure> order(CaSession& session);
  void failed(SystemTime now, const CaError& error, bool forgetOrder);
  void adopt(IssuedCertificate issued, CertificateInfo info);
  bool saveHeld();
  void handOver();
  void lookAtShare(bool now);
  void putInShare();
  void checkRenewalInfo(SystemTime now);
  void logExpiry(SystemTime now, bool always);
  bool saveState();
  std::expected<P256Key, std::string> orderKey();
  double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }

  const ManagerSettings settings;
  ChallengeBoard& board;
  const CertificateReady ready;
  ManagerOptions options;
  const CertDir dir;
  std::shared_ptr<StopSignal> stop;
  CaHttp http;
  std::mt19937_64 random;
  std::thread thread;
  bool started = false;

  // The manager's thread only, after start:
  std::optional<P256Key> accountKey;
  bool accountKeyBroken = false;  // a file is there that isn't a key: never replaced, so nothing is ordered
  RenewalState renewal;
  std::optional<HeldCertificate> current;  // the certificate in service (saved, handed over)
  std::optional<HeldCertificate> unsaved;  // issued, not yet saved: saved again until it is, then used
  std::optional<SystemTime> lastSaveTry;
  SystemTime renewAt{};                       // when `current` is due
  std::optional<SystemTime> nextRenewalInfo;  // when to ask the CA's renewal information next
  std::optional<SystemTime> lastExpiryLog;
  std::optional<std::chrono::steady_clock::time_point> nextShareLook;
  std::string refusedShareVersion;  // a shared certificate refused once is not fetched (nor logged) again
  bool shareFailing = false;        // the last put failed (and was logged)
};

CertificateManager::CertificateManager(ManagerSettings settings, ChallengeBoard& board,
                                       CertificateReady ready, ManagerOptions options)
    : state_(std::make_unique<State>(std::move(settings), board, std::move(ready), std::move(options))) {}

CertificateManager::~CertificateManager() { stop(); }

void CertificateManager::start() {
  State& s = *state_;
  if (s.started) return;
  s.started = true;
  s.thread = std::thread([&s] { s.run(); });
}

void CertificateManager::stop() {
  State& s = *state_;
  s.stop->stop();
  s.http.cutOff();
  if (s.thread.joinable()) s.thread.join();
}

void CertificateManager::State::run() {
  base::log("acme: managing the certificate for " + joined(settings.domains) + " in " + dir.path() +
            " with " + settings.directoryUrl);
  readCertDir();
  if (current) {
    logExpiry(options.clock(), true);
    handOver();
  }
  while (!stop->stopped()) {
    step();
    SystemTime now = options.clock();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due(now) - now);
    // What was due has just been done or tried (another instance holding the lock leaves it due): nothing
    // is looked at again before the next wake-up, so nothing spins.
    if (wait <= std::chrono::milliseconds(0)) wait = options.wakeInterval;
    wait = std::min(wait, options.wakeInterval);
    if (options.share) wait = std::min(wait, options.shareInterval);
    if (!stop->sleepFor(wait)) break;
  }
}

// Each file is checked on its own; one that is there but can't be used is named in the log and set aside
// (kept, never overwritten), except the account key, which is left as it is.
void CertificateManager::State::readCertDir() {
  if (auto prepared = dir.prepare(); !prepared) base::log(LogLevel::Error, "acme: " + prepared.error());
  auto setAside = [&](std::string_view name, const std::string& why) {
    auto moved = dir.setAside(name);
    base::log(LogLevel::Error,
              "acme: " + dir.pathOf(name) + " " + why + "; " +
                  (moved ? "set aside as " + *moved : "and it can't be set aside: " + moved.error()));
  };

  auto accountPem = dir.read(kAccountKeyFile);
  if (!accountPem) {
    accountKeyBroken = true;
    base::log(LogLevel::Error,
              "acme: " + accountPem.error() + "; no certificate is ordered until it can be read");
  } else if (*accountPem) {
    auto key = P256Key::fromPem(**accountPem);
    if (key) {
      accountKey = std::move(*key);
    } else {
      accountKeyBroken = true;
      base::log(LogLevel::Error,
                "acme: " + dir.pathOf(kAccountKeyFile) + " is not a usable account key (" + key.error() +
                    "); it is left as it is, and no certificate is ordered until it is mended or "
                    "moved away");
    }
  }

  if (auto text = dir.read(kStateFile); !text) {
    base::log(LogLevel::Error, "acme: " + text.error());
  } else if (*text) {
    auto parsed = parseRenewalState(**text);
    if (parsed)
      renewal = std::move(*parsed);
    else
      setAside(kStateFile, "can't be read (" + parsed.error() + ")");
  }

  if (auto text = dir.read(kOrderKeyFile); text && *text && !P256Key::fromPem(**text))
    setAside(kOrderKeyFile, "is not a usable key");

  auto chain = dir.read(kCertificateFile);
  auto key = dir.read(kCertificateKeyFile);
  if (!chain || !key) {
    base::log(LogLevel::Error, "acme: " + (!chain ? chain.error() : key.error()));
    return;
  }
  if (!*chain && !*key) return;
  // Between the two renames of a save the key is new and the chain old (or not there yet): the order still in
  // flight gives the chain again, so neither is set aside.
  bool saveCutShort = !renewal.orderUrl.empty();
  if (*chain && !*key) return setAside(kCertificateFile, "has no key beside it");
  if (!*chain && *key) {
    if (!saveCutShort) setAside(kCertificateKeyFile, "has no certificate beside it");
    return;
  }
  auto info = readChain(**chain);
  if (!info) return setAside(kCertificateFile, "can't be read as a certificate chain (" + info.error() + ")");
  auto parsedKey = P256Key::fromPem(**key);
  if (!parsedKey) return setAside(kCertificateKeyFile, "can't be read as a key (" + parsedKey.error() + ")");
  if (!keyMatches(**chain, *parsedKey)) {
    if (saveCutShort) return;
    setAside(kCertificateFile, "is not the certificate of " + dir.pathOf(kCertificateKeyFile));
    setAside(kCertificateKeyFile, "is not the key of the certificate beside it");
    return;
  }
  if (info->notAfter <= options.clock()) {
    base::log(LogLevel::Warn, "acme: the certificate in " + dir.pathOf(kCertificateFile) + " expired on " +
                                  dateOf(info->notAfter) + "; ordering a new one");
    return;
  }
  renewAt = renewalByLifetime(*info, draw());
  // Names added to (or dropped from) TLS_DOMAINS since: the old certificate serves until the new one comes.
  if (!sameNames(info->names, settings.domains)) {
    base::log("acme: the certificate in " + dir.pathOf(kCertificateFile) + " is for " + joined(info->names) +
              ", not for " + joined(settings.domains) + "; ordering a new one");
    renewAt = options.clock();
  }
  current = HeldCertificate{std::move(**chain), std::move(**key), std::move(*info)};
}

SystemTime CertificateManager::State::due(SystemTime now) {
  if (unsaved) return lastSaveTry ? *lastSaveTry + kSaveRetry : now;
  if (accountKeyBroken) return now + std::chrono::hours(24);
  SystemTime when = now;
  if (current && renewal.orderUrl.empty()) {
    when = renewAt;
    if (nextRenewalInfo) when = std::min(when, *nextRenewalInfo);
    if (lastExpiryLog) when = std::min(when, *lastExpiryLog + kExpiryLogEvery);
  }
  if (renewal.nextAttempt) when = std::max(when, *renewal.nextAttempt);
  return when;
}

void CertificateManager::State::step() {
  SystemTime now = options.clock();
  if (options.share && !unsaved) lookAtShare(false);
  if (unsaved) {
    if (lastSaveTry && now < *lastSaveTry + kSaveRetry) return;
    if (saveHeld()) handOver();
    return;
  }
  if (current) {
    logExpiry(now, false);
    checkRenewalInfo(now);
  }
  if (accountKeyBroken) return;
  if (renewal.nextAttempt && now < *renewal.nextAttempt) return;
  bool orderInFlight = !renewal.orderUrl.empty();
  if (current && !orderInFlight && now < renewAt) return;
  attempt(now);
}

void CertificateManager::State::logExpiry(SystemTime now, bool always) {
  if (!always && lastExpiryLog && now < *lastExpiryLog + kExpiryLogEvery) return;
  lastExpiryLog = now;
  auto days = std::chrono::duration_cast<std::chrono::days>(current->info.notAfter - now).count();
  base::log("acme: the certificate for " + joined(current->info.names) + " expires on " +
            dateOf(current->info.notAfter) + " (in " + std::to_string(days) + " days), renewal from " +
            dateOf(renewAt));
}

bool CertificateManager::State::saveState() {
  auto saved = dir.write(kStateFile, renderRenewalState(renewal), kPublicMode);
  if (!saved) base::log(LogLevel::Error, "acme: the renewal state could not be saved: " + saved.error());
  return saved.has_value();
}

std::expected<P256Key, std::string> CertificateManager::State::orderKey() {
  auto text = dir.read(kOrderKeyFile);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    auto key = P256Key::fromPem(**text);
    if (key) return key;
  }
  auto fresh = P256Key::generate();
  if (!fresh) return std::unexpected(fresh.error());
  // Kept before the CA sees its request: a certificate issued for it must find it after a restart.
  if (auto saved = dir.write(kOrderKeyFile, fresh->pem(), kKeyMode); !saved)
    return std::unexpected(saved.error());
  return fresh;
}

void CertificateManager::State::checkRenewalInfo(SystemTime now) {
  if (!accountKey || current->info.renewalId.empty() || (nextRenewalInfo && now < *nextRenewalInfo)) return;
  nextRenewalInfo = now + kDefaultRenewalInfoWait;
  CaSession session(http, *accountKey, settings.directoryUrl);
  auto directory = session.loadDirectory();
  if (!directory || directory->renewalInfo.empty()) return;
  auto advice = session.renewalInfo(current->info.renewalId);
  if (!advice) {
    base::log(LogLevel::Warn, "acme: " + advice.error().message);
    return;
  }
  auto wait = std::clamp<std::chrono::seconds>(advice->retryAfter.value_or(kDefaultRenewalInfoWait),
                                               kShortestRenewalInfoWait, kLongestRetryAfter);
  nextRenewalInfo = now + wait;
  SystemTime chosen = pointInWindow(advice->window, draw());
  if (chosen < renewAt) {
    renewAt = chosen;
    base::log("acme: the CA asks for renewal between " + dateOf(advice->window.start) + " and " +
              dateOf(advice->window.end) + "; renewing from " + dateOf(renewAt));
  }
}

void CertificateManager::State::attempt(SystemTime now) {
  if (!options.lock->tryAcquire()) {
    base::log(LogLevel::Debug, "acme: another instance is ordering; waiting");
    return;
  }
  struct Release {
    OrderLock& lock;
    ~Release() { lock.release(); }
  } release{*options.lock};
  // Another instance may have got the certificate while this one waited for the lock.
  if (options.share) {
    lookAtShare(true);
    if (unsaved) return;  // taken, not yet saved: saved again on its own schedule
    if (current && renewal.orderUrl.empty() && now < renewAt) return;
  }
  // Said once the lock is ours: an instance waiting for another's order would say it at every look.
  if (current && renewal.orderUrl.empty())
    base::log("acme: the certificate for " + joined(settings.domains) +
              " is due for renewal (it expires on " + dateOf(current->info.notAfter) + ")");

  renewal.lastAttempt = now;
  if (!accountKey) {
    auto fresh = P256Key::generate();
    if (!fresh) return failed(now, CaError{fresh.error(), {}, {}}, false);
    // Saved before the CA learns of it: an account whose key is lost can't be used again.
    if (auto saved = dir.write(kAccountKeyFile, fresh->pem(), kKeyMode); !saved)
      return failed(now, CaError{"the account key could not be saved: " + saved.error(), {}, {}}, false);
    base::log("acme: made a new account key in " + dir.pathOf(kAccountKeyFile));
    accountKey = std::move(*fresh);
  }
  CaSession session(http, *accountKey, settings.directoryUrl);
  if (auto directory = session.loadDirectory(); !directory) return failed(now, directory.error(), false);
  auto account = session.account(settings.email);
  if (!account) return failed(now, account.error(), false);
  base::log(LogLevel::Debug, "acme: the account is " + *account);

  auto issued = order(session);
  if (!issued) {
    if (stop->stopped()) return;  // resumed at the next start
    return failed(now, issued.error().error, issued.error().forgetOrder);
  }
  auto info = readChain(issued->chainPem);
  if (!info) return failed(now, CaError{"the new chain can't be read: " + info.error(), {}, {}}, true);
  base::log("acme: the CA issued a certificate for " + joined(info->names) + ", valid until " +
            dateOf(info->notAfter));
  adopt(std::move(*issued), std::move(*info));
}

std::expected<IssuedCertificate, OrderFailure> CertificateManager::State::order(CaSession& session) {
  std::vector<std::string> types;
  if (options.plainPortOpen) types.emplace_back(kHttp01);
  types.emplace_back(kTlsAlpn01);
  // An order in flight goes on with the challenge it started with.
  if (!renewal.orderUrl.empty() && renewal.challenge == kTlsAlpn01) types = {std::string(kTlsAlpn01)};

  // RFC 9773: a renewal names the certificate it replaces, where the CA offers renewal information.
  std::string replaces;
  if (current && session.directory() && !session.directory()->renewalInfo.empty())
    replaces = current->info.renewalId;
  std::optional<OrderFailure> last;
  for (std::size_t i = 0; i < types.size(); ++i) {
    OrderSteps steps{session, board, *stop, settings.domains, types[i], replaces, {}, {}, {}};
    steps.rememberOrder = [this,
                           type = types[i]](const std::string& url) -> std::expected<void, std::string> {
      renewal.orderUrl = url;
      renewal.challenge = type;
      if (!saveState()) return std::unexpected("see the line before");
      return {};
    };
    steps.orderKey = [this] { return orderKey(); };
    steps.log = [](const std::string& line) { base::log(line); };
    auto result = runOrder(steps, renewal.orderUrl);
    if (result) return result;
    if (stop->stopped()) return result;
    if (result.error().forgetOrder) {
      renewal.orderUrl.clear();
      renewal.challenge.clear();
    }
    if (!result.error().challengeFailed || i + 1 == types.size()) return result;
    base::log(LogLevel::Warn, "acme: " + result.error().error.message + "; trying " + types[i + 1]);
    last = result.error();
  }
  return std::unexpected(*last);
}

void CertificateManager::State::failed(SystemTime now, const CaError& error, bool forgetOrder) {
  ++renewal.failures;
  auto wait = backoffAfter(renewal.failures);
  if (error.retryAfter)
    wait = std::max(wait, std::min(*error.retryAfter,
                                   std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter)));
  renewal.nextAttempt = now + wait;
  renewal.lastError = error.message;
  if (forgetOrder) {
    renewal.orderUrl.clear();
    renewal.challenge.clear();
  }
  saveState();
  bool limited = error.problem && isAcmeError(*error.problem, "rateLimited");
  base::log(LogLevel::Warn,
            std::string("acme: ") + (limited ? "the CA's rate limit was reached: " : "the attempt failed: ") +
                error.message + "; " + (current ? "the current certificate stays in service; " : "") +
                "trying again at " + dateOf(*renewal.nextAttempt) + " (failure " +
                std::to_string(renewal.failures) + " in a row)");
}

void CertificateManager::State::adopt(IssuedCertificate issued, CertificateInfo info) {
  unsaved = HeldCertificate{std::move(issued.chainPem), std::move(issued.keyPem), std::move(info)};
  lastSaveTry.reset();
  if (saveHeld()) handOver();
}

// The key first, then the chain: a crash between the two leaves the order in the state file, and the next
// start fetches the chain again. Only then is the order forgotten.
bool CertificateManager::State::saveHeld() {
  lastSaveTry = options.clock();
  auto key = dir.write(kCertificateKeyFile, unsaved->keyPem, kKeyMode);
  auto chain =
      key ? dir.write(kCertificateFile, unsaved->chainPem, kPublicMode) : std::expected<void, std::string>();
  if (!key || !chain) {
    base::log(LogLevel::Error,
              "acme: the new certificate could not be saved (" + (!key ? key.error() : chain.error()) +
                  "); it is kept in memory and saved again in " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSaveRetry).count()) +
                  " s, and the current one stays in service");
    return false;
  }
  renewal.orderUrl.clear();
  renewal.challenge.clear();
  renewal.failures = 0;
  renewal.nextAttempt.reset();
  renewal.lastError.clear();
  saveState();
  if (auto removed = dir.remove(kOrderKeyFile); !removed)
    base::log(LogLevel::Warn, "acme: " + removed.error());
  current = std::move(*unsaved);
  unsaved.reset();
  renewAt = renewalByLifetime(current->info, draw());
  nextRenewalInfo.reset();
  base::log("acme: saved the certificate in " + dir.pathOf(kCertificateFile));
  if (!current->fromShare) putInShare();
  logExpiry(options.clock(), true);
  return true;
}

void CertificateManager::State::handOver() {
  if (ready) ready(CertificatePaths{dir.pathOf(kCertificateFile), dir.pathOf(kCertificateKeyFile)});
}

// Takes the shared certificate when it is newer than the one in service (or there is none, or it is not for
// TLS_DOMAINS), after checking it as one from the CA: readable, its key matching, valid now, for exactly
// these names. Puts this instance's there when the share holds none or an older one (a put that failed
// before). Every `shareInterval`, or at once when `now`.
void CertificateManager::State::lookAtShare(bool now) {
  auto steadyNow = std::chrono::steady_clock::now();
  if (!now && nextShareLook && steadyNow < *nextShareLook) return;
  nextShareLook = steadyNow + options.shareInterval;
  auto version = options.share->version();
  if (!version) return;  // the store's own line says why
  if (!*version) {
    if (current) putInShare();
    return;
  }
  if (current && **version == certificateVersion(current->chainPem)) return;
  if (**version == refusedShareVersion) return;
  auto fetched = options.share->fetch();
  if (!fetched) {
    refusedShareVersion = **version;
    base::log(LogLevel::Warn, "acme: the shared certificate is not used: " + fetched.error());
    return;
  }
  if (!*fetched) return;
  // Named apart, not bound: clang can't capture a structured binding in the lambda below.
  const SharedCertificate& shared = (**fetched).first;
  const std::string& sharedVersion = (**fetched).second;
  auto refuse = [&](const std::string& why) {
    refusedShareVersion = sharedVersion;
    base::log(LogLevel::Warn, "acme: the shared certificate is not used: " + why);
  };
  auto info = readChain(shared.chainPem);
  if (!info) return refuse("its chain can't be read (" + info.error() + ")");
  auto key = P256Key::fromPem(shared.keyPem);
  if (!key) return refuse("its key can't be read (" + key.error() + ")");
  if (!keyMatches(shared.chainPem, *key)) return refuse("its key is not the certificate's");
  if (sharedVersion != certificateVersion(shared.chainPem)) return refuse("its version is not its chain's");
  if (!sameNames(info->names, settings.domains))
    return refuse("it is for " + joined(info->names) + ", not for " + joined(settings.domains));
  SystemTime clock = options.clock();
  if (info->notAfter <= clock || info->notBefore > clock)
    return refuse("it is not valid now (" + dateOf(info->notBefore) + " to " + dateOf(info->notAfter) + ")");
  // Two certificates that end at the same second (ordered apart while the store was away) are told apart
  // by their versions, so that the instances agree on one rather than putting theirs back in turn.
  if (current && sameNames(current->info.names, settings.domains) &&
      (info->notAfter < current->info.notAfter ||
       (info->notAfter == current->info.notAfter && sharedVersion < certificateVersion(current->chainPem)))) {
    putInShare();  // this instance's is the newer one
    return;
  }
  base::log("acme: another instance got a certificate for " + joined(info->names) + ", valid until " +
            dateOf(info->notAfter) + "; taking it");
  unsaved = HeldCertificate{std::move(shared.chainPem), std::move(shared.keyPem), std::move(*info), true};
  lastSaveTry.reset();
  if (saveHeld()) handOver();
}

// A put that fails is tried again at the share's next look, and logged only the first time in a row.
void CertificateManager::State::putInShare() {
  if (!options.share || !current) return;
  auto put = options.share->put(SharedCertificate{current->chainPem, current->keyPem});
  if (put) {
    shareFailing = false;
    base::log("acme: the certificate is shared with the other instances");
  } else if (!std::exchange(shareFailing, true)) {
    base::log(
        LogLevel::Warn,
        "acme: the certificate could not be shared (" + put.error() + "); tried again every " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.shareInterval).count()) +
            " s");
  }
}

}  // namespace acme
