// A failed accept (the process is out of file descriptors) is logged and retried, and the waiting client is
// served once descriptors are free again.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "web/server/http_server.hpp"

namespace {

using namespace std::chrono_literals;

int highestDescriptor() {
  int highest = 2;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
  }
  return highest;
}

// The sanitizers' own checks need descriptors, so they can't run out of them with the test.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));
extern "C" void __ubsan_handle_type_mismatch_v1() __attribute__((weak));
bool sanitized() {
  return __asan_init != nullptr || __tsan_init != nullptr || __ubsan_handle_type_mismatch_v1 != nullptr;
}

TEST(AcceptRetry, OutOfDescriptorsIsLoggedAndRetried) {
  if (sanitized()) GTEST_SKIP() << "sanitizers need file descriptors of their own";
  testsupport::LogCapture log;
  auto sawRetry = [&] {
    for (const auto& line : log.lines())
      if (line.find("http: Accept error: ") != std::string::npos &&
          line.find("too many open files; retrying in ") != std::string::npos)
        return true;
    return false;
  };

  web::Router router;
  router.handle("/", web::Handler::Immediate([](web::Request&) {
                  web::Response response;
                  response.body = "served";
                  return response;
                }));
  auto options = testsupport::RunningServer::defaultOptions();
  options.threads = 1;
  {
    testsupport::RunningServer server(router, options);
    // The client's socket exists before the limit drops, so only the server's accept runs short.
    testsupport::RawClient client(0);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;  // take every free number below the limit
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = ::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    for (int i = 0; i < 500 && !sawRetry(); ++i) std::this_thread::sleep_for(5ms);
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(sawRetry());

    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "served");
  }
}

}  // namespace
