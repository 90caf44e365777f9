#include "web/server/http_server.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "web/server/listen_address.hpp"
#include "base/logger.hpp"
#include "web/server/worker.hpp"

namespace web {

namespace {

using Acceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
namespace ip = boost::asio::ip;

// The cores this process may run on, in order.
std::vector<int> usableCores() {
  std::vector<int> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  return cores;
}

void pinCallingThread(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// System error texts read "address already in use" in our messages.
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// Accept errors that pass: the process or the system is short of something, or one client went wrong.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

std::string endpointText(const ip::tcp::endpoint& endpoint) {
  ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::expected<void, std::string> openAcceptor(Acceptor& acceptor, const ListenAddress& address) {
  auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected("listen tcp " + address.text + ": " + std::string(step) + ": " + errorText(ec));
  };
  boost::system::error_code ec;
  ip::tcp::endpoint endpoint;
  if (address.wildcard) {
    // One IPv6 socket that also takes IPv4 clients; where IPv6 is missing, an IPv4 socket.
    endpoint = ip::tcp::endpoint(ip::address_v6::any(), address.port);
    acceptor.open(ip::tcp::v6(), ec);
    if (!ec) acceptor.set_option(ip::v6_only(false), ec);
    if (ec) {
      acceptor.close(ec);
      endpoint = ip::tcp::endpoint(ip::address_v4::any(), address.port);
      acceptor.open(ip::tcp::v4(), ec);
    }
  } else {
    ip::address ipAddress = ip::make_address(address.ip, ec);
    if (ec) return std::unexpected("listen tcp " + address.text + ": invalid address " + address.ip);
    endpoint = ip::tcp::endpoint(ipAddress, address.port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket", ec);
  acceptor.set_option(Acceptor::reuse_address(true), ec);
  if (ec) return failure("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failure("bind", ec);
  acceptor.listen(Acceptor::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  acceptor.non_blocking(true, ec);
  if (ec) return failure("listen", ec);
  return {};
}

// Raises the soft descriptor limit to the hard one, and gives the number of connections that leaves room
// for, `reserve` descriptors kept back for everything else.
std::size_t connectionCapacity(std::size_t reserve) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // With a tiny limit, half of it still goes to connections.
  return descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
}

bool isDescriptorShortage(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace

struct HttpServer::State {
  State(const Router& r, ServerOptions o)
      : options(std::move(o)),
        router(r),
        budgets{Budget(options.limits.maxBufferedBodyBytes),
                Budget(std::min(options.limits.maxConnections == 0 ? SIZE_MAX : options.limits.maxConnections,
                                connectionCapacity(options.limits.descriptorReserve)))} {
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    std::vector<int> available = usableCores();
    std::size_t threads = options.threads;
    if (threads == 0)
      threads = available.empty() ? std::max(1u, std::thread::hardware_concurrency()) : available.size();
    if (options.pinThreads && available.size() == threads) cores = available;
    threadCount = threads;
    acceptor.emplace(control);
    retryTimer.emplace(control);
  }

  std::expected<void, std::string> openWorkers();
  void startAccept();
  void acceptWaiting();
  void onAcceptError(const boost::system::error_code& ec);
  void closeLongestIdle();
  void stop();

  ServerOptions options;
  const Router& router;
  ServerBudgets budgets;  // before the workers, which use it to the end
  std::vector<std::unique_ptr<Worker>> workers;  // first, so that it goes last
  std::vector<int> cores;                        // the core of each worker's thread, when pinned
  std::size_t threadCount = 0;
  // The listener, its retry timer and the signals live on a loop of their own, on a thread of its own: they
  // cost nothing per request there, and the workers' loops wait on their connections only.
  boost::asio::io_context control;
  std::optional<Acceptor> acceptor;
  std::optional<boost::asio::steady_timer> retryTimer;
  std::optional<boost::asio::signal_set> signals;
  std::string localText;
  std::size_t nextWorker = 0;
  std::chrono::milliseconds retryDelay{0};
  SteadyTime lastShortageLog{};
  std::atomic<bool> stopRequested{false};
  bool served = false;
  std::mutex failureMutex;
  std::string failure;
};

std::expected<void, std::string> HttpServer::State::openWorkers() {
  workers.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    auto worker = Worker::create(router, options.limits, budgets);
    if (!worker) return std::unexpected(worker.error());
    workers.push_back(std::move(*worker));
  }
  return {};
}

void HttpServer::State::startAccept() {
  acceptor->async_wait(Acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (stopRequested.load()) return;
    if (ec) {
      onAcceptError(ec);
      return;
    }
    acceptWaiting();
  });
}

// Takes every connection waiting in the backlog and hands them round the workers.
void HttpServer::State::acceptWaiting() {
  for (;;) {
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      retryDelay = std::chrono::milliseconds(0);
      // Connections are counted against the descriptors from their accept on; at the cap the longest-idle
      // kept-alive connection makes room, so idle clients can never lock new ones out.
      budgets.connections.add(1);
      if (budgets.connections.over()) closeLongestIdle();
      Worker& target = *workers[nextWorker];
      nextWorker = (nextWorker + 1) % workers.size();
      target.handOver(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      startAccept();
      return;
    }
    onAcceptError(boost::system::error_code(errno, boost::system::system_category()));
    return;
  }
}

void HttpServer::State::onAcceptError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  std::string message = "accept tcp " + localText + ": accept4: " + errorText(ec);
  if (!isTemporaryAcceptError(ec)) {
    {
      std::lock_guard lock(failureMutex);
      failure = message;
    }
    stop();
    return;
  }
  const Limits& limits = options.limits;
  if (isDescriptorShortage(ec)) {
    // Idle connections make room, and accepting goes on soon after at the same pace: backing off would
    // leave new clients waiting in the backlog while descriptors are free again.
    for (int i = 0; i < kEvictionsOnShortage; ++i) closeLongestIdle();
    retryDelay = limits.acceptRetryInitial;
    SteadyTime now = std::chrono::steady_clock::now();
    if (now - lastShortageLog >= std::chrono::seconds(1)) {
      lastShortageLog = now;
      base::log("http: Accept error: " + message + "; retrying in " + formatDelay(retryDelay));
    }
  } else {
    retryDelay = retryDelay.count() == 0 ? limits.acceptRetryInitial
                                         : std::min(retryDelay * 2, limits.acceptRetryMax);
    base::log("http: Accept error: " + message + "; retrying in " + formatDelay(retryDelay));
  }
  retryTimer->expires_after(retryDelay);
  retryTimer->async_wait([this](const boost::system::error_code& waited) {
    if (!waited && !stopRequested.load()) startAccept();
  });
}

// Asks the worker with the most idle connections to close its longest-idle one.
void HttpServer::State::closeLongestIdle() {
  Worker* most = nullptr;
  std::size_t mostIdle = 0;
  for (auto& worker : workers) {
    std::size_t idle = worker->idleCount();
    if (idle > mostIdle) {
      most = worker.get();
      mostIdle = idle;
    }
  }
  if (most != nullptr) most->post([most] { most->closeLongestIdle(); });
}

void HttpServer::State::stop() {
  if (stopRequested.exchange(true)) return;
  if (options.onStop) options.onStop(std::chrono::steady_clock::now() + options.limits.stopGrace);
  boost::asio::post(control, [this] {
    boost::system::error_code ec;
    acceptor->close(ec);
    retryTimer->cancel();
    if (signals) signals->cancel(ec);
  });
  for (auto& worker : workers) {
    Worker* w = worker.get();
    w->post([w] { w->beginStop(); });
  }
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  // Connections cut off at the end of the grace time while their handler waited for work on another thread
  // still hold that work's continuation (a contact form's outcome is recorded there): they get one more
  // grace time to end before the loops go.
  if (!state_->served) return;
  SteadyTime until = std::chrono::steady_clock::now() + state_->options.limits.stopGrace;
  for (auto& worker : state_->workers) worker->drain(until);
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(std::string_view address,
                                                                           const Router& router,
                                                                           ServerOptions options) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return std::unexpected(parsed.error());
  auto state = std::make_unique<State>(router, std::move(options));
  if (auto workers = state->openWorkers(); !workers) return std::unexpected(workers.error());
  auto opened = openAcceptor(*state->acceptor, *parsed);
  if (!opened) return std::unexpected(opened.error());
  boost::system::error_code ec;
  state->localText = endpointText(state->acceptor->local_endpoint(ec));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::adopt(int listeningFd, const Router& router,
                                                                          ServerOptions options) {
  auto state = std::make_unique<State>(router, std::move(options));
  if (auto workers = state->openWorkers(); !workers) {
    ::close(listeningFd);
    return std::unexpected(workers.error());
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listeningFd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    ::close(listeningFd);
    return std::unexpected(std::string("listen tcp: the passed socket is not a TCP socket"));
  }
  boost::system::error_code ec;
  state->acceptor->assign(local.ss_family == AF_INET6 ? ip::tcp::v6() : ip::tcp::v4(), listeningFd, ec);
  if (ec) {
    ::close(listeningFd);
    return std::unexpected("listen tcp: the passed socket: " + errorText(ec));
  }
  state->acceptor->non_blocking(true, ec);
  if (ec) return std::unexpected("listen tcp: the passed socket: " + errorText(ec));
  state->localText = endpointText(state->acceptor->local_endpoint(ec));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  auto endpoint = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::stop() { state_->stop(); }

std::expected<void, std::string> HttpServer::serve() {
  State& s = *state_;
  if (s.served) return std::unexpected(std::string("http: the server has served already"));
  s.served = true;
  if (s.options.stopOnSignals) {
    s.signals.emplace(s.control, SIGINT, SIGTERM);
    s.signals->async_wait([&s](const boost::system::error_code& ec, int) {
      if (!ec) s.stop();
    });
  }
  boost::asio::post(s.control, [&s] {
    if (!s.stopRequested.load()) s.startAccept();
  });

  std::vector<std::thread> threads;
  threads.reserve(s.workers.size());
  // Runs until the stop has closed the listener and cancelled the retry timer and the signals.
  threads.emplace_back([&s] { s.control.run(); });
  for (std::size_t i = 1; i < s.workers.size(); ++i) {
    Worker* worker = s.workers[i].get();
    int core = s.cores.empty() ? -1 : s.cores[i];
    threads.emplace_back([worker, core] {
      if (core >= 0) pinCallingThread(core);
      worker->run();
    });
  }
  // The calling thread serves too, and gets its own affinity back afterwards.
  cpu_set_t callerCores;
  bool pinned = !s.cores.empty() && sched_getaffinity(0, sizeof callerCores, &callerCores) == 0;
  if (pinned) pinCallingThread(s.cores[0]);
  s.workers[0]->run();
  if (pinned) sched_setaffinity(0, sizeof callerCores, &callerCores);
  for (auto& t : threads) t.join();
  s.signals.reset();

  std::lock_guard lock(s.failureMutex);
  if (!s.failure.empty()) return std::unexpected(s.failure);
  return {};
}

}  // namespace web
