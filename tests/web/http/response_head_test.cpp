// The head written before a response body: status line, the handler's fields, and the framing fields that
// belong to the connection.
#include "web/http/response_head.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

#include <string>

namespace {

std::string headOf(const web::Response& response, std::uint64_t length, bool keepAlive = true,
                   bool announce = false) {
  std::string out;
  web::appendResponseHead(out, response, {"Sun, 06 Nov 1994 08:49:37 GMT", length, keepAlive, announce});
  return out;
}

TEST(ResponseHead, StatusFieldsDateAndLength) {
  web::Response response;
  response.headers.add("Content-Type", "text/plain");
  EXPECT_EQ(headOf(response, 12),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 12\r\n\r\n");
}

TEST(ResponseHead, ConnectionOwnsTheFramingFields) {
  web::Response response;
  response.headers.add("Content-Length", "999");
  response.headers.add("Transfer-Encoding", "chunked");
  response.headers.add("Connection", "upgrade");
  response.headers.add("Date", "Mon, 07 Nov 1994 08:49:37 GMT");  // a handler's own Date stays
  EXPECT_EQ(headOf(response, 3, false),
            "HTTP/1.1 200 OK\r\nDate: Mon, 07 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\nConnection: "
            "close\r\n\r\n");
}

TEST(ResponseHead, LineBreaksInValuesCannotSplitTheHead) {
  struct Case {
    std::string name;
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"Location", "/x\r\nSet-Cookie: a=b", "Location: /x  Set-Cookie: a=b\r\n"},
      {"Location", "/x\nSet-Cookie: a=b", "Location: /x Set-Cookie: a=b\r\n"},
      {"Location", std::string("/x\0y", 4), "Location: /x y\r\n"},
      {"X-A\r\nX-B", "v", "X-A  X-B: v\r\n"},
      // A long clean value goes out unchanged, one with a break at its very end too.
      {"X-Long", std::string(300, 'a'), "X-Long: " + std::string(300, 'a') + "\r\n"},
      {"X-Long", std::string(300, 'a') + "\n", "X-Long: " + std::string(300, 'a') + " \r\n"},
  };
  for (const Case& c : cases) {
    web::Response response;
    response.status = 302;
    response.headers.add(c.name, c.value);
    std::string head = headOf(response, 0);
    EXPECT_NE(head.find("\r\n" + c.line), std::string::npos) << head;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 302 Found\r\n"));
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
  }
}

struct StatusCase {
  int status;
  std::string statusLine;
  bool length;
};

class ResponseStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ResponseStatus, LineAndLength) {
  web::Response response;
  response.status = GetParam().status;
  std::string head = headOf(response, 0, true, true);
  EXPECT_TRUE(head.starts_with(GetParam().statusLine)) << head;
  EXPECT_EQ(head.find("Content-Length: 0\r\n") != std::string::npos, GetParam().length) << head;
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ResponseStatus,
                         ::testing::Values(StatusCase{404, "HTTP/1.1 404 Not Found\r\n", true},
                                           StatusCase{204, "HTTP/1.1 204 No Content\r\n", false},
                                           StatusCase{304, "HTTP/1.1 304 Not Modified\r\n", false},
                                           StatusCase{599, "HTTP/1.1 599 \r\n", true},
                                           StatusCase{42, "HTTP/1.1 500 Internal Server Error\r\n", true}),
    [](const auto& testInfo) { return testsupport::caseName(testInfo.index, std::to_string(testInfo.param.status)); });

}  // namespace
