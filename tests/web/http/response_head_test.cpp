// The head written before a response body: status line, the handler's fields, and the framing fields that
// belong to the connection.
#include "web/http/response_head.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Writes a head with a fixed date, so that tests can compare the whole text. With announce an open
// connection is named in a keep-alive line; without it only a closing one gets a Connection line.
std::string headOf(const web::Response& response, std::uint64_t length, bool keepAlive = true,
                   bool announce = false) {
  std::string out;
  web::appendResponseHead(out, response, {"Sun, 06 Nov 1994 08:49:37 GMT", length, keepAlive, announce});
  return out;
}

TEST(ResponseHead, StatusFieldsDateAndLength) {
  web::Response response;
  response.headers.add("Content-Type", "text/plain");
  // Comparing all of the text fixes the order too: the handler's fields, Date, Content-Length,
  // then the empty line.
  EXPECT_EQ(headOf(response, 12),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 12\r\n\r\n");
}

TEST(ResponseHead, ConnectionOwnsTheFramingFields) {
  web::Response response;
  // The length passed in, 3, replaces this 999, and the next two fields are dropped as well. If
  // they went out beside the real ones, a client could misjudge where the body ends.
  response.headers.add("Content-Length", "999");
  response.headers.add("Transfer-Encoding", "chunked");
  response.headers.add("Connection", "upgrade");
  response.headers.add("Date", "Mon, 07 Nov 1994 08:49:37 GMT");  // a handler's own Date stays
  EXPECT_EQ(headOf(response, 3, false),
            "HTTP/1.1 200 OK\r\nDate: Mon, 07 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\nConnection: "
            "close\r\n\r\n");
}

// Shared fields go out after the answer's own, as one block when no own field names one of them, and one by
// one without the named ones otherwise; their text is made safe and stripped of framing fields like own ones.
TEST(ResponseHead, SharedFieldsFollowTheOwnOnesWhichWin) {
  web::Headers policy;
  policy.add("X-Content-Type-Options", "nosniff");
  policy.add("Content-Security-Policy", "default-src 'self'");
  // Each byte of the line break becomes one space, so the rest stays inside this value and starts
  // no field of its own.
  policy.add("X-Broken", "a\r\nSet-Cookie: b");
  policy.add("Content-Length", "5");
  const web::SharedFields shared(policy);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> own;
    std::string fields;  // between the status line and Date
  };
  const std::vector<Case> cases = {
      {"no own field",
       {},
       "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'self'\r\n"
       "X-Broken: a  Set-Cookie: b\r\n"},
      {"own fields of other names",
       {{"Content-Type", "text/html"}, {"Cache-Control", "no-cache"}},
       "Content-Type: text/html\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Security-Policy: default-src 'self'\r\nX-Broken: a  Set-Cookie: b\r\n"},
      {"an own field of a shared name, in other case",
       {{"content-security-policy", "none"}},
       "content-security-policy: none\r\nX-Content-Type-Options: nosniff\r\nX-Broken: a  Set-Cookie: b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::Response response;
    for (const auto& [name, value] : c.own) response.headers.add(name, value);
    // The response holds only a pointer, so the shared group has to outlive it; here it is
    // declared outside the loop.
    response.sharedFields = &shared;
    EXPECT_EQ(headOf(response, 2), "HTTP/1.1 200 OK\r\n" + c.fields +
                                       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2\r\n\r\n");
    // The shared Content-Length is counted here although the head leaves it out: with no own field
    // there are 4 fields but three lines. The row with one own field replaces a shared one, which
    // gives 1 + 3. That row is recognised by its size alone, so another row with a single own
    // field of a new name would need a different count.
    EXPECT_EQ(response.sentFields().fields().size(), c.own.size() + (c.own.size() == 1 ? 3u : 4u));
  }

  // A Date from the shared group also stands in for the connection's date, so just one goes out.
  web::Headers dated;
  dated.add("Date", "Mon, 07 Nov 1994 08:49:37 GMT");
  const web::SharedFields datedGroup(dated);
  web::Response response;
  response.sharedFields = &datedGroup;
  EXPECT_EQ(headOf(response, 0),
            "HTTP/1.1 200 OK\r\nDate: Mon, 07 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseHead, LineBreaksInValuesCannotSplitTheHead) {
  struct Case {
    std::string name;
    std::string value;
    std::string line;
  };
  // A carriage return, line feed or zero byte turns into one space each, in names as well as
  // values, so the text keeps its length: \r\n leaves two spaces and \n one.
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
    // Searching with the line break in front shows that the field starts its own line.
    EXPECT_NE(head.find("\r\n" + c.line), std::string::npos) << head;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 302 Found\r\n"));
    // find gives the first empty line, so this fails if a value ended the head early.
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
  }
}

struct StatusCase {
  int status;
  std::string statusLine;
  // Whether Content-Length: 0 is expected. Answers with 204 and 304 have no body and go out
  // without it.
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

// 599 has no reason phrase, but the space after the code stays. 42 is not a three-digit status and
// goes out as 500.
INSTANTIATE_TEST_SUITE_P(Statuses, ResponseStatus,
                         ::testing::Values(StatusCase{404, "HTTP/1.1 404 Not Found\r\n", true},
                                           StatusCase{204, "HTTP/1.1 204 No Content\r\n", false},
                                           StatusCase{304, "HTTP/1.1 304 Not Modified\r\n", false},
                                           StatusCase{599, "HTTP/1.1 599 \r\n", true},
                                           StatusCase{42, "HTTP/1.1 500 Internal Server Error\r\n", true}),
                         [](const auto& testInfo) {
                           return testsupport::caseName(testInfo.index,
                                                        std::to_string(testInfo.param.status));
                         });

}  // namespace
