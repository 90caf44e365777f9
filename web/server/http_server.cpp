#include "web/server/http_server.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "web/server/http1_session.hpp"
#include "web/server/listen_address.hpp"
#include "web/server/listener.hpp"
#include "web/server/session_starters.hpp"
#include "web/server/stop_signals.hpp"
#include "web/server/worker.hpp"

namespace web {

namespace {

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

}  // namespace

struct HttpServer::State {
  State(const Router& r, ServerOptions o, std::vector<ListeningSocket> sockets,
        std::vector<std::unique_ptr<SessionStarter>> sessionStarters)
      : options(std::move(o)),
        budgets{Budget(options.limits.maxBufferedBodyBytes),
                Budget(std::min(options.limits.maxConnections == 0 ? SIZE_MAX : options.limits.maxConnections,
                                connectionCapacity(options.limits.descriptorReserve)))},
        peers(options.peerLimits),
        shared{r, options.limits, budgets},
        starters(std::move(sessionStarters)),
        listeners(std::move(sockets)) {
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    ::mallopt(M_TRIM_THRESHOLD, kKeptFreeHeapBytes);
    std::vector<int> available = usableCores();
    std::size_t threads = options.threads;
    if (threads == 0)
      threads = available.empty() ? std::max(1u, std::thread::hardware_concurrency()) : available.size();
    if (options.pinThreads && available.size() == threads) cores = available;
    threadCount = threads;
    shared.peers = &peers;
    shared.observer = options.observer.get();
    for (std::size_t i = 0; i < listeners.size(); ++i)
      shared.listeners.push_back(
          SharedListener{listeners[i].fd(), listeners[i].localText(), starters[i].get()});
    shared.shedStalest = [this] { shedStalest(); };
    shared.leastLoaded = [this](Worker& self) -> Worker& { return leastLoaded(self); };
    shared.listenerFailed = [this](std::string message) {
      {
        std::lock_guard lock(failureMutex);
        if (failure.empty()) failure = std::move(message);
      }
      stop();
    };
    shared.listenerReleased = [this] {
      // The last worker to stop watching the listeners closes them: no worker can be inside accept then.
      if (listenerUsers.fetch_sub(1) == 1) {
        std::lock_guard lock(listenerMutex);
        listeners.clear();
      }
    };
    shared.stopSignalled = [this] { stop(); };
  }

  std::expected<void, std::string> openWorkers();
  void shedStalest();
  Worker& leastLoaded(Worker& self) noexcept;
  void stop();

  ServerOptions options;
  ServerBudgets budgets;  // before the workers, which use it to the end
  PeerLimits peers;
  WorkerShared shared;
  std::vector<std::unique_ptr<SessionStarter>> starters;  // one per listener
  std::vector<std::unique_ptr<Worker>> workers;           // after what they share, so that they go first
  std::vector<int> cores;                                 // the core of each worker's thread, when pinned
  std::size_t threadCount = 0;
  std::mutex listenerMutex;
  std::vector<ListeningSocket> listeners;  // until the last worker has stopped watching them
  std::vector<std::uint16_t> boundPorts;
  std::atomic<std::size_t> listenerUsers{0};
  std::optional<StopSignals> signals;
  std::atomic<bool> stopRequested{false};
  bool served = false;
  std::mutex failureMutex;
  std::string failure;
};

std::expected<void, std::string> HttpServer::State::openWorkers() {
  workers.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    auto worker = Worker::create(shared);
    if (!worker) return std::unexpected(worker.error());
    workers.push_back(std::move(*worker));
  }
  listenerUsers = workers.size();
  for (const ListeningSocket& socket : listeners) boundPorts.push_back(socket.port());
  return {};
}

// Asks the worker with the most connections to shed its stalest one: where a flood of stalled clients sits.
void HttpServer::State::shedStalest() {
  Worker* most = nullptr;
  std::size_t mostConnections = 0;
  for (auto& worker : workers) {
    std::size_t count = worker->connectionCount();
    if (count > mostConnections) {
      most = worker.get();
      mostConnections = count;
    }
  }
  if (most != nullptr) most->post([most] { most->shedStalest(); });
}

Worker& HttpServer::State::leastLoaded(Worker& self) noexcept {
  Worker* least = &self;
  std::size_t leastLoad = self.load();
  for (auto& worker : workers) {
    std::size_t load = worker->load();
    if (load < leastLoad) {
      least = worker.get();
      leastLoad = load;
    }
  }
  return *least;
}

void HttpServer::State::stop() {
  if (stopRequested.exchange(true)) return;
  if (options.onStop) options.onStop(std::chrono::steady_clock::now() + options.limits.stopGrace);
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

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(std::vector<ListenerSetup> setups,
                                                                           const Router& router,
                                                                           ServerOptions options) {
  std::vector<ListeningSocket> sockets;
  std::vector<std::unique_ptr<SessionStarter>> starters;
  std::string failure;
  for (ListenerSetup& setup : setups) {
    int fd = std::exchange(setup.fd, -1);
    if (!failure.empty()) {
      if (fd >= 0) ::close(fd);  // passed in: ours to close
      continue;
    }
    std::expected<ListeningSocket, std::string> socket = std::unexpected(std::string());
    if (fd >= 0) {
      socket = ListeningSocket::adopt(fd);
    } else if (auto parsed = parseListenAddress(setup.address); parsed) {
      socket = ListeningSocket::open(*parsed);
    } else {
      socket = std::unexpected(parsed.error());
    }
    if (!socket) {
      failure = socket.error();
      continue;
    }
    sockets.push_back(std::move(*socket));
    if (setup.tls) {
      starters.push_back(std::make_unique<TlsHttpStarter>(std::move(setup.tls)));
    } else {
      starters.push_back(std::make_unique<PlainHttpStarter>());
    }
  }
  if (!failure.empty()) return std::unexpected(failure);
  if (sockets.empty()) return std::unexpected(std::string("http: no listener"));
  auto state = std::make_unique<State>(router, std::move(options), std::move(sockets), std::move(starters));
  if (auto workers = state->openWorkers(); !workers) return std::unexpected(workers.error());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(std::string_view address,
                                                                           const Router& router,
                                                                           ServerOptions options) {
  std::vector<ListenerSetup> setups(1);
  setups[0].address = std::string(address);
  return listen(std::move(setups), router, std::move(options));
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::adopt(int listeningFd,
                                                                          const Router& router,
                                                                          ServerOptions options) {
  if (listeningFd < 0) {
    auto socket = ListeningSocket::adopt(listeningFd);  // for its error
    if (!socket) return std::unexpected(socket.error());
  }
  std::vector<ListenerSetup> setups(1);
  setups[0].fd = listeningFd;
  return listen(std::move(setups), router, std::move(options));
}

std::uint16_t HttpServer::port(std::size_t index) const {
  return index < state_->boundPorts.size() ? state_->boundPorts[index] : 0;
}

void HttpServer::stop() { state_->stop(); }

std::size_t HttpServer::openConnections() const noexcept { return state_->budgets.connections.used(); }

ConnectionStates HttpServer::connectionStates() const noexcept {
  std::size_t waiting = 0;
  ConnectionStates states;
  for (const auto& worker : state_->workers) {
    waiting += worker->waitingConnections().read();
    states.active += worker->activeConnections().read();
    states.tlsHandshaking += worker->handshakes();
  }
  // A TLS connection shakes hands while its session waits for the first request: it counts as handshaking
  // alone. (Counts read a moment apart may disagree for that moment.)
  states.idle = waiting > states.tlsHandshaking ? waiting - states.tlsHandshaking : 0;
  return states;
}

std::expected<void, std::string> HttpServer::serve() {
  State& s = *state_;
  if (s.served) return std::unexpected(std::string("http: the server has served already"));
  s.served = true;
  if (s.options.stopOnSignals) {
    auto signals = StopSignals::open();
    if (!signals) return std::unexpected("http: " + signals.error());
    s.signals.emplace(std::move(*signals));
    s.workers[0]->watchStopSignals(s.signals->fd());
  }

  std::vector<std::thread> threads;
  threads.reserve(s.workers.size());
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
