// The file service behind a real server: the requests of one read share what their loop turn opened, and a
// file changed, removed or made on disk is served as it now is by the next request.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/gunzip.hpp"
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

// Escapes of bytes no file name can hold (NUL, a slash inside a segment) name no file: 404, never 500;
// escapes that decode to no byte are a bad request; others name a file that may or may not be there.
TEST_F(StaticFilesServed, EscapedBytesNoFileNameHoldsNameNoFile) {
  write("page.txt", "page");
  fs::create_directories(dir_ / "sub");
  write("sub/inner.txt", "inner");
  server_.emplace(router_);
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/static/x%00", 404},
      {"/static/%00", 404},
      {"/static/page.txt%00", 404},
      {"/static/page.txt%00.html", 404},
      {"/static/sub%00/inner.txt", 404},
      {"/static/sub/%00", 404},
      {"/static/sub%2Finner.txt", 404},
      {"/static/sub%2finner.txt", 404},
      {"/static/sub%2F", 404},
      {"/static/%2e%2e%2fpage.txt", 404},
      {"/static/page.txt%2f.", 404},
      {"/static/%c0%ae%c0%ae/page.txt", 404},  // an overlong dot is two bytes of a name, not a dot
      {"/static/%C0%AF", 404},
      {"/static/%ff", 404},
      {"/static/x%0a", 404},
      {"/static/x%0d%0a", 404},
      {"/static/x%7f", 404},
      {"/static/x%", 400},
      {"/static/x%zz", 400},
      {"/static/x%0", 400},
      {"/static/page%2etxt", 200},
      {"/static/sub/inner%2Etxt", 200},
  };
  for (const Case& c : cases) {
    RawClient one(server_->port());
    ASSERT_TRUE(one.send("GET " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n")) << c.target;
    auto answer = one.read();
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target;
  }
}

// A gzip form still to be made comes in its turn in a pipelined burst: the answers before it go out while
// it is made, and those after it follow it in order.
TEST_F(StaticFilesServed, AFormMadeOffTheLoopAnswersInItsTurn) {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += "line " + std::to_string(i * 7919 % 100'003) + "\n";
  write("big.txt", text);
  write("small.txt", "small");
  server_.emplace(router_);
  RawClient client(server_->port());
  const std::string small = "GET /static/small.txt HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string gzip = "GET /static/big.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n";
  ASSERT_TRUE(client.send(small + small + gzip + small + gzip + small));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    if (i == 2 || i == 4) {
      EXPECT_EQ(answer->field("content-encoding"), "gzip");
      EXPECT_EQ(testsupport::gunzip(answer->body), text);
    } else {
      EXPECT_EQ(answer->body, "small");
    }
  }
}

}  // namespace
