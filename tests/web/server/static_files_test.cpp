// The file service behind a real server: the requests of one read share what their loop turn opened, and a
// file changed, removed or made on disk is served as it now is by the next request.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/loopback.hpp"
#include "web/files/file_server.hpp"
#include "web/server/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RawClient;
using testsupport::RunningServer;

// Serves a temporary directory under /static/ through a loopback server and compares the answers
// with what was written to disk. The constructor only prepares the directory and the route; each
// test writes its first files, emplaces `server_`, then sends all its requests over one kept-alive
// connection.
class StaticFilesServed : public ::testing::Test {
 protected:
  StaticFilesServed() {
    fs::create_directories(dir_);
    router_.handle("/static/", web::fileServer("/static", dir_.string()));
  }
  ~StaticFilesServed() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the next request.
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << content;
  }
  // The answer to one GET of `name` on `client`.
  std::optional<testsupport::Answer> get(RawClient& client, const std::string& name) {
    if (!client.send("GET /static/" + name + " HTTP/1.1\r\nHost: t\r\n\r\n")) return std::nullopt;
    return client.read();
  }

  fs::path dir_ = fs::temp_directory_path() / ("static_files_test_" + std::to_string(::getpid()));
  web::Router router_;
  // Declared after `router_`, so it is destroyed first.
  std::optional<RunningServer> server_;
};

TEST_F(StaticFilesServed, ABurstOfRequestsForOneFileIsAnsweredInFullAndInOrder) {
  const std::string small(5000, 's');
  std::string large;
  // Running numbers make a missing or misplaced piece show up in the comparison.
  for (int i = 0; large.size() < 200'000; ++i) large += std::to_string(i) + ",";
  write("small.bin", small);
  write("large.bin", large);
  server_.emplace(router_);
  RawClient client(server_->port());
  std::string burst;
  // Indexes 2, 5, 8 and so on ask for the large file: 6 of the 20 requests.
  for (int i = 0; i < 20; ++i)
    burst +=
        "GET /static/" + std::string(i % 3 == 2 ? "large" : "small") + ".bin HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, i % 3 == 2 ? large : small);
  }
}

TEST_F(StaticFilesServed, TheNextRequestSeesTheFileAsItNowIs) {
  write("page.txt", "first");
  server_.emplace(router_);
  RawClient client(server_->port());
  auto answer = get(client, "page.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "first");

  // Grows the file from 5 to 18 bytes, so a stale length would cut the body short.
  write("page.txt", "second, and longer");
  answer = get(client, "page.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "second, and longer");

  write("other.txt", "third");
  // The rename puts a different file at the path, where `write` truncates the existing one.
  fs::rename(dir_ / "other.txt", dir_ / "page.txt");
  answer = get(client, "page.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "third");

  fs::remove(dir_ / "page.txt");
  answer = get(client, "page.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);

  // A remembered 404 would fail here.
  write("page.txt", "fourth");
  answer = get(client, "page.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "fourth");
}

}  // namespace
