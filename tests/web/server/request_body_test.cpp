// Request bodies on loopback: read on demand by waiting handlers (with 100-continue and chunked coding),
// over the limit, broken, or left unread by the handler.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "support/loopback.hpp"
#include "web/server/http_server.hpp"

namespace {

using testsupport::RawClient;
using testsupport::RunningServer;

web::Response text(int status, std::string body) {
  web::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

web::Router bodyRoutes() {
  web::Router router;
  // Reads at most 16 bytes of body.
  router.handle("/read", web::Handler::Waiting([](web::Request& r) -> base::Task<web::Response> {
                  // The limit of 16 bytes is inclusive: a body of 16 bytes is returned whole and
                  // one of 17 is an error. The 400 and its "error: " text are made here from that
                  // error, so the cases can check the message itself.
                  auto body = co_await r.readBody(16);
                  if (!body) co_return text(400, "error: " + body.error());
                  // A second read after a successful one is expected to succeed with an empty
                  // string, so a good answer ends in "again=" with nothing after it; a failure
                  // would show as "again=error".
                  auto again = co_await r.readBody(16);
                  co_return text(200, "body=" + *body + " again=" + (again ? *again : "error"));
                }));
  // Never looks at the body.
  router.handle("/ignore",
                web::Handler::Immediate([](web::Request& r) { return text(200, "ignored " + r.method); }));
  return router;
}

// With 64 bytes, the short unread bodies of 17 and 20 bytes fit the drain budget and the one of
// 1000 bytes does not, so both outcomes can be reached with small requests.
web::ServerOptions smallDrain() {
  auto options = RunningServer::defaultOptions();
  options.limits.maxDrainBytes = 64;
  return options;
}

class RequestBodyTest : public ::testing::Test {
 protected:
  // Must stay declared before the server: members are initialised in order and destroyed in
  // reverse, so the router exists before the server is built on it and is still there while the
  // server goes down.
  web::Router router = bodyRoutes();
  RunningServer server{router, smallDrain()};
};

struct BodyCase {
  std::string name;
  std::string request;  // everything after the request line's "POST /read HTTP/1.1\r\nHost: x\r\n"
  int status;
  std::string body;
  // True when a second request must be answered on the same connection, false when the answer must
  // announce the close and the close must follow.
  bool staysOpen;
};

class BodyRead : public RequestBodyTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyRead, GivesTheHandlerItsBody) {
  const BodyCase& c = GetParam();
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nHost: x\r\n" + c.request));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, c.status);
  EXPECT_EQ(answer->body, c.body);
  // The follow-up request also proves that the body was consumed to its exact end: any byte left
  // over would be taken as the start of this request and spoil its answer.
  if (c.staysOpen) {
    ASSERT_TRUE(client.send("GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ignored GET");
  } else {
    EXPECT_EQ(answer->field("connection"), "close");
    EXPECT_TRUE(client.closedWithin());
  }
}

// In "Chunked" the sizes 5 and 3 give "hello" and " yo"; the extension "x=y" and the trailer "T:
// 1" must not show up in the body. In "ChunkedOverTheLimit" the size 11 is hexadecimal, so 17
// bytes, one too many. Unlike the same body sent with a length, it costs the connection.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyRead,
    ::testing::Values(
        BodyCase{"Length", "Content-Length: 5\r\n\r\nhello", 200, "body=hello again=", true},
        BodyCase{"NoBody", "\r\n", 200, "body= again=", true},
        BodyCase{"Chunked",
                 "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\n yo\r\n0\r\nT: 1\r\n\r\n", 200,
                 "body=hello yo again=", true},
        BodyCase{"LengthAtTheLimit", "Content-Length: 16\r\n\r\n0123456789abcdef", 200,
                 "body=0123456789abcdef again=", true},
        // Over the limit by its length: nothing is read, the rest is dropped (it fits the drain budget).
        BodyCase{"LengthOverTheLimit", "Content-Length: 17\r\n\r\n0123456789abcdefg", 400,
                 "error: http: request body too large", true},
        BodyCase{"ChunkedOverTheLimit",
                 "Transfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n", 400,
                 "error: http: request body too large", false},
        BodyCase{"MalformedChunks", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
                 "error: http: malformed chunked request body", false}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(RequestBodyTest, BodyCutShortIsAnError) {
  RawClient client(server.port());
  // Sends 3 of the 10 declared bytes. Shutting down only the sending side then gives the server
  // its end of input while the client can still receive the answer.
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  ::shutdown(client.fd(), SHUT_WR);
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "error: unexpected EOF in request body");
}

TEST_F(RequestBodyTest, UnreadBodyIsDrainedBeforeTheNextRequest) {
  RawClient client(server.port());
  // Both unread bodies begin like a request, so a server that failed to skip them would answer
  // "ignored GET". The first body is exactly the 20 characters of "GET /ignore HTTP/1.1"; the line
  // break after it lies outside the body and reaches the server as an empty line before the next
  // POST, which it has to tolerate.
  ASSERT_TRUE(
      client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nGET /ignore HTTP/1.1\r\n"
                  "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "4\r\nGET \r\n0\r\n\r\n"
                  "PUT /ignore HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* expected : {"ignored POST", "ignored POST", "ignored PUT"}) {
    auto answer = client.read();
    ASSERT_TRUE(answer) << expected;
    EXPECT_EQ(answer->body, expected);
    EXPECT_FALSE(answer->field("connection"));
  }
}

TEST_F(RequestBodyTest, UnreadBodyOverTheDrainBudgetClosesTheConnection) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                          std::string(1000, 'b')));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ignored POST");
  EXPECT_EQ(answer->field("connection"), "close");
  EXPECT_TRUE(client.closedWithin());
}

// The handler of "/ignore" only gives 200, so the 400 has to come from the server when it meets
// "zz" in place of a chunk size. It must be the first answer read, so the handler's own may not go
// out ahead of it.
TEST_F(RequestBodyTest, UnreadMalformedChunkedBodyGets400) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->field("connection"), "close");
  EXPECT_TRUE(client.closedWithin());
}

TEST_F(RequestBodyTest, ContinueIsSentWhenTheHandlerReads) {
  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The body is held back until this interim answer arrives, as a client that expects 100-continue
  // would do. Sending "ping" earlier would no longer show that the handler's read is what triggers
  // the 100.
  auto interim = client.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("ping"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "body=ping again=");
}

TEST_F(RequestBodyTest, NoContinueWhenTheHandlerDoesNotRead) {
  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // An interim 100 would be returned by this first read, as in the test above, so getting 200 here
  // shows that none was sent.
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ignored POST");
  // The body never came, so the connection can't be reused.
  EXPECT_EQ(answer->field("connection"), "close");
}

}  // namespace
