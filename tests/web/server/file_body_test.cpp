// Answers streamed from files: whole files, several stretches with texts between them, HEAD, and a file
// that turns out shorter than the answer promised.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/loopback.hpp"
#include "web/server/http_server.hpp"

namespace {

using testsupport::RawClient;
using testsupport::RunningServer;

// A file of `size` bytes whose every byte tells its offset apart from its neighbours.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // Step 7 alone would repeat every 26 bytes and hide a stretch misplaced by a multiple of 26. The
  // second term shifts the pattern once per 251 bytes: offset 250 gives 'i', offset 251 gives 'q'
  // instead of 'p'.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

class FileBodyTest : public ::testing::Test {
 protected:
  FileBodyTest() {
    // The process id keeps test processes running side by side from overwriting or removing each
    // other's file.
    path_ = std::filesystem::temp_directory_path() / ("file_body_test_" + std::to_string(::getpid()));
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    router.handle("/whole", web::Handler::Immediate([this](web::Request&) {
                    return fileAnswer({{"", 0, content.size()}}, "");
                  }));
    router.handle("/parts", web::Handler::Immediate([this](web::Request&) {
                    // Each part is a text, an offset and a length: the text goes out first, then
                    // that stretch of the file. The last part has length 0 and so adds only its
                    // text.
                    return fileAnswer(
                        {{"--A\r\n", 10, 100}, {"\r\n--B\r\n", 1'000'000, 2'000'000}, {"\r\n--C\r\n", 0, 0}},
                        "\r\n--end--\r\n");
                  }));
    router.handle("/short", web::Handler::Immediate([this](web::Request&) {
                    // Starts at 3,499,990 and promises 1000 bytes where only 10 are left.
                    return fileAnswer({{"", content.size() - 10, 1000}}, "");
                  }));
  }
  ~FileBodyTest() override { std::filesystem::remove(path_); }

  web::Response fileAnswer(std::vector<web::FileBody::Part> parts, std::string trailer) {
    web::Response response;
    response.headers.set("Content-Type", "application/octet-stream");
    web::FileBody body;
    // Opened anew for each answer, so two answers never share a descriptor or its file position.
    body.file = web::FileHandle(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    body.parts = std::move(parts);
    body.trailer = std::move(trailer);
    response.file = std::move(body);
    return response;
  }

  const std::string content = patterned(3'500'000);
  std::filesystem::path path_;
  web::Router router;
  RunningServer server{router};
};

TEST_F(FileBodyTest, WholeFileIsSent) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->field("content-length"), std::to_string(content.size()));
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(answer->body == content);
}

TEST_F(FileBodyTest, PartsComeWithTheirTextsInOrderAndTheConnectionGoesOn) {
  RawClient client(server.port());
  // Both requests go out at once. The second answer can be read correctly only if the first sent
  // exactly the promised 5 + 100 + 7 + 2,000,000 + 7 + 11 = 2,000,130 bytes.
  ASSERT_TRUE(client.send("GET /parts HTTP/1.1\r\nHost: x\r\n\r\nGET /parts HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string expected = "--A\r\n" + content.substr(10, 100) + "\r\n--B\r\n" +
                         content.substr(1'000'000, 2'000'000) + "\r\n--C\r\n" + "\r\n--end--\r\n";
  for (int i = 0; i < 2; ++i) {
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->field("content-length"), std::to_string(expected.size()));
    EXPECT_TRUE(answer->body == expected) << i;
  }
}

TEST_F(FileBodyTest, HeadGivesTheLengthOnly) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /whole HTTP/1.1\r\nHost: x\r\n\r\nGET /parts HTTP/1.1\r\nHost: x\r\n\r\n"));
  // `true` tells the reader to expect no body. Had the server sent one after all, its bytes would
  // stand where the next answer should start.
  auto head = client.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->field("content-length"), std::to_string(content.size()));
  auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->body.starts_with("--A\r\n"));
}

// The length has already gone out when the file runs dry, so neither status nor length can be
// corrected; closing the connection is what tells the client that the body is incomplete.
TEST_F(FileBodyTest, FileShorterThanPromisedEndsTheConnection) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.closedWithin());
  EXPECT_NE(client.rest().find("Content-Length: 1000"), std::string::npos);
}

}  // namespace
