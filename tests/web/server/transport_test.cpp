// The session above the transport: a transport that can't sendfile still gets every file answer whole, by
// reads and writes, and one that turns out unable to after all falls back the same way.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/case_name.hpp"
#include "web/server/budget.hpp"
#include "web/server/http1_session.hpp"
#include "web/server/router.hpp"
#include "web/server/tcp_transport.hpp"
#include "web/server/worker.hpp"

namespace {

using namespace std::chrono_literals;

// Plain TCP, but for sending files: either it says it can't, or it says it can and then finds it can't.
class NoFileTransport final : public web::Transport {
 public:
  // The counter is held by reference and must outlive the transport. It is atomic because the
  // worker's thread raises it while the test's thread reads it.
  NoFileTransport(int fd, bool claimsSendFile, std::atomic<int>& sendFileCalls)
      : inner_(fd, 0), claimsSendFile_(claimsSendFile), sendFileCalls_(sendFileCalls) {}
  void onReadiness(std::uint32_t events) noexcept override { inner_.onReadiness(events); }
  bool readable() const noexcept override { return inner_.readable(); }
  web::TransportResult receive(char* data, std::size_t size) noexcept override {
    return inner_.receive(data, size);
  }
  web::TransportResult send(std::span<const iovec> pieces, bool more) noexcept override {
    return inner_.send(pieces, more);
  }
  bool canSendFile() const noexcept override { return claimsSendFile_; }
  // Sends nothing and leaves the offset as it was, so the caller can go on from the same place by
  // reading and writing. `unsupported` tells this apart from a broken connection, which the failed
  // result alone would not.
  web::TransportResult sendFile(int, off_t&, std::size_t, bool& unsupported) noexcept override {
    ++sendFileCalls_;
    unsupported = true;
    return web::TransportResult::failed();
  }
  void shutdownSending() noexcept override { inner_.shutdownSending(); }
  void close() noexcept override { inner_.close(); }
  int fd() const noexcept override { return inner_.fd(); }

 private:
  web::TcpTransport inner_;
  bool claimsSendFile_;
  std::atomic<int>& sendFileCalls_;
};

// The `i / 251` term shifts the pattern by one letter every 251 bytes: index 1 gives 'h', and
// index 251 gives 'q' where the plain step of 7 would give 'p'. The bytes repeat only after 26 *
// 251 = 6526, so a block sent twice, dropped or read from a wrong offset shows in the comparison.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Reads from `fd` until `want` bytes came or the peer closed, waiting at most 10 s in all.
std::string readUpTo(int fd, std::size_t want) {
  std::string received;
  auto until = std::chrono::steady_clock::now() + 10s;
  char buffer[65536];
  while (received.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at the deadline again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream and a read error both end the loop; what came so far is returned, and the
    // caller notices if it is short.
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

struct FallbackCase {
  std::string name;
  bool claimsSendFile;
  int sendFileCalls;  // how often the session tries it: never when the transport says it can't
};

class TransportFallback : public ::testing::TestWithParam<FallbackCase> {};

// Runs one worker on its own thread, hands it one end of a socket pair as a connection, and plays
// the HTTP client on the other end. The answer mixes literal text with two ranges of a file, so
// offsets and order are checked as well as length.
TEST_P(TransportFallback, FileAnswersArriveWholeByReadsAndWrites) {
  const FallbackCase& c = GetParam();
  const std::string content = patterned(300'000);
  std::string fileName = "transport_test_" + std::to_string(::getpid());
  // The process id and the case name keep test runs that share the temporary directory from using
  // one another's file.
  fileName.append(c.name);
  auto path = std::filesystem::temp_directory_path() / fileName;
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  web::Router router;
  router.handle("/file", web::Handler::Immediate([&](web::Request&) {
                  web::Response response;
                  web::FileBody body;
                  body.file = web::FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                  // Each part is literal text, then an offset and a length in the file. The second
                  // range ends exactly at the file's last byte, 150'000 + 150'000 = 300'000.
                  body.parts = {{"<", 5, 100'000}, {"|", 150'000, 150'000}};
                  body.trailer.push_back('>');
                  response.file = std::move(body);
                  return response;
                }));
  web::Limits limits;
  web::ServerBudgets budgets{web::Budget(1 << 20), web::Budget(16)};
  web::WorkerShared shared(router, limits, budgets);
  // With a single worker and no listener these hooks have nothing to do; `leastLoaded` returns the
  // worker it is given, so the connection stays there.
  shared.shedStalest = [] {};
  shared.leastLoaded = [](web::Worker& self) -> web::Worker& { return self; };
  shared.listenerFailed = [](std::string) {};
  shared.listenerReleased = [] {};
  shared.stopSignalled = [] {};
  auto worker = web::Worker::create(shared);
  ASSERT_TRUE(worker);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> sendFileCalls{0};
  // No listener accepted this connection, so the test counts it by hand; the check at the end
  // expects the count to be given back.
  budgets.connections.add(1);
  (*worker)->post([&, fd = pair[0]] {
    web::Http1Session::serve(**worker, std::make_unique<NoFileTransport>(fd, c.claimsSendFile, sendFileCalls),
                             "test");
  });
  std::thread loop([&] { (*worker)->run(); });

  int client = pair[1];
  // Both ends were created non-blocking. Only the client's is switched back, so the session still
  // works on a non-blocking socket.
  int flags = ::fcntl(client, F_GETFL);
  ::fcntl(client, F_SETFL, flags & ~O_NONBLOCK);
  std::string request = "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string expected = "<";
  expected.append(content, 5, 100'000).append("|").append(content, 150'000, 150'000).append(">");
  // No byte limit: "Connection: close" in the request makes the server's close the end of the
  // answer.
  std::string received = readUpTo(client, SIZE_MAX);
  auto headEnd = received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // 1 + 100'000 + 1 + 150'000 + 1 = 250'003 bytes.
  EXPECT_NE(received.find("Content-Length: " + std::to_string(expected.size())), std::string::npos);
  // Compared inside EXPECT_TRUE so that a failure prints a byte count and not two strings of 250
  // kB.
  EXPECT_TRUE(received.substr(headEnd + 4) == expected)
      << "got " << received.size() - headEnd - 4 << " bytes";
  EXPECT_EQ(sendFileCalls.load(), c.sendFileCalls);

  (*worker)->post([&] { (*worker)->beginStop(); });
  // The loop's thread uses locals of this test by reference, so it must end before they go; the
  // budget is read only after that.
  loop.join();
  ::close(client);
  std::filesystem::remove(path);
  EXPECT_EQ(budgets.connections.used(), 0u);
}

// The second case expects 2 calls, as many as the body has file ranges: the first refusal does not
// stop a try for the next range.
INSTANTIATE_TEST_SUITE_P(Transports, TransportFallback,
                         ::testing::Values(FallbackCase{"CantSendFile", false, 0},
                                           FallbackCase{"FindsItCantAfterAll", true, 2}),
                         testsupport::namedBy(&FallbackCase::name));

}  // namespace
