// The server on loopback: framing of requests and answers, keep-alive and pipelining, bad input, faults in
// handlers and listen errors.
#include "web/server/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "web/http/http_date.hpp"

namespace {

using testsupport::Answer;
using testsupport::RawClient;
using testsupport::RunningServer;
using testsupport::textAnswer;

// Routes that echo what they were given, so tests can see what reached the handler.
web::Router echoRoutes() {
  web::Router router;
  // Serves every path that has no route of its own, so tests can ask for /a, /abc or /pot. The
  // parts are joined with single spaces, so an empty query leaves two in a row: "GET /next  11".
  // The last number is 11 for HTTP/1.1 and 10 for HTTP/1.0.
  router.handle(
      "/", web::Handler::Immediate([](web::Request& r) {
        return textAnswer(r.method + " " + r.path + " " + r.rawQuery + " " + std::to_string(r.version));
      }));
  router.handle("/remote", web::Handler::Immediate([](web::Request& r) { return textAnswer(r.remoteAddr); }));
  // Waiting, because the body may come after the head and the handler has to suspend until it is
  // there. A failed read, such as a body over 1024 bytes, becomes a 413 that carries the error
  // text.
  router.handle("/echo", web::Handler::Waiting([](web::Request& r) -> base::Task<web::Response> {
                  auto body = co_await r.readBody(1024);
                  if (!body) co_return web::Response::text(413, body.error());
                  co_return textAnswer("got " + *body);
                }));
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void.
  router.handle("/throw", web::Handler::Immediate([](web::Request&) -> web::Response {
                  throw std::runtime_error("handler broke");
                }));
  router.handle("/empty", web::Handler::Immediate([](web::Request&) {
                  web::Response response;
                  response.status = 204;
                  return response;
                }));
  return router;
}

// GoogleTest builds a new fixture for each test, so no test sees connections or state left by
// another.
class HttpServerTest : public ::testing::Test {
 protected:
  // Must stay declared before the server, which is constructed from it. Members are destroyed in
  // reverse order, so the server goes first and the routes outlive it.
  web::Router router = echoRoutes();
  RunningServer server{router};
};

TEST_F(HttpServerTest, AnswersWithDateAndContentLength) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "GET /a b=c 11");
  // "GET /a b=c 11" is 3+1+2+1+3+1+2 = 13 bytes.
  EXPECT_EQ(answer->field("content-length"), "13");
  auto date = answer->field("date");
  ASSERT_TRUE(date);
  auto parsed = web::parseHttpDate(*date);
  ASSERT_TRUE(parsed) << *date;
  // Allows a few seconds between the server's reading of the clock and this one, since an HTTP
  // date has whole seconds only.
  EXPECT_LE(std::abs(*parsed - std::time(nullptr)), 5);
  // HTTP/1.1 connections persist by default, so staying open needs no field.
  EXPECT_FALSE(answer->field("connection"));
}

TEST_F(HttpServerTest, HeadGivesTheLengthWithoutTheBody) {
  RawClient client(server.port());
  // The second request goes out in the same write, so body bytes wrongly sent for the HEAD would
  // land in front of its answer.
  ASSERT_TRUE(client.send("HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The flag says that no body follows whatever Content-Length says; without it the reader would
  // wait for 13 bytes or take them from the next answer.
  auto head = client.read(true);
  ASSERT_TRUE(head);
  // The length is that of the body the handler made for this very request, so the text starts with
  // HEAD and not with GET.
  EXPECT_EQ(head->field("content-length"), std::to_string(std::string("HEAD /abc  11").size()));
  EXPECT_TRUE(head->body.empty());
  // The next answer starts right after the head: no body bytes were sent for HEAD.
  auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next  11");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server.port());
  std::string burst;
  // Each path carries its index, so an answer that is lost, repeated or out of order shows in the
  // body.
  for (int i = 0; i < 20; ++i) burst += "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < 20; ++i) {
    auto answer = client.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "GET /n" + std::to_string(i) + "  11");
  }
}

TEST_F(HttpServerTest, KeepsTheConnectionForManyRequests) {
  RawClient client(server.port());
  // Unlike the burst above, each request is sent only after the answer before it, so the
  // connection has to survive going idle 50 times.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(client.send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    RawClient client(server.port());
    // No Host here: HTTP/1.0 doesn't require it, while the same head with HTTP/1.1 gets 400.
    ASSERT_TRUE(client.send("GET /old HTTP/1.0\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "GET /old  10");
    EXPECT_EQ(answer->field("connection"), "close");
    EXPECT_TRUE(client.closedWithin());
  }
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    // The opposite of HTTP/1.1: here staying open is the exception, so the server has to say it.
    EXPECT_EQ(answer->field("connection"), "keep-alive");
    // An answer to a second request on the same socket proves that the connection stayed open.
    ASSERT_TRUE(client.send("GET /b HTTP/1.0\r\n\r\n"));
    auto second = client.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET /b  10");
  }
}

TEST_F(HttpServerTest, ConnectionCloseIsHonoured) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->field("connection"), "close");
  EXPECT_TRUE(client.closedWithin());
}

TEST_F(HttpServerTest, NoContentHasNoLength) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  // HTTP forbids Content-Length in a 204, even a zero one; Date is still expected.
  EXPECT_FALSE(answer->field("content-length"));
  EXPECT_TRUE(answer->field("date"));
}

TEST_F(HttpServerTest, AnyMethodTokenIsAMethod) {
  RawClient client(server.port());
  // The routes name no methods, so an unknown one reaches the handler like any other.
  ASSERT_TRUE(client.send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "BREW /pot  11");
}

TEST_F(HttpServerTest, RemoteAddressOfAnIpv4Client) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /remote HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  // The client's port is picked by the system, so only the part before it can be compared.
  EXPECT_TRUE(answer->body.starts_with("127.0.0.1:")) << answer->body;
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits;
// `bytes` go out exactly as written.
struct BadHead {
  std::string name;
  std::string bytes;
  int status;
};

class BadHeadTest : public HttpServerTest, public ::testing::WithParamInterface<BadHead> {};

TEST_P(BadHeadTest, GetsTheStandardAnswerAndTheConnectionCloses) {
  RawClient client(server.port());
  ASSERT_TRUE(client.send(GetParam().bytes));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, GetParam().status);
  EXPECT_EQ(answer->field("connection"), "close");
  // After some of these heads nobody can tell where the next request would begin, so the
  // connection can't be used again.
  EXPECT_TRUE(client.closedWithin());
}

// Malformed heads get 400; a well-formed head that asks for something the server doesn't do gets
// 501 for the transfer coding and 505 for the version.
INSTANTIATE_TEST_SUITE_P(
    Heads, BadHeadTest,
    ::testing::Values(
        BadHead{"NoVersion", "GET /\r\nHost: x\r\n\r\n", 400},
        BadHead{"TwoSpaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadHead{"BadMethodByte", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadHead{"FieldWithoutColon", "GET / HTTP/1.1\r\nHost: x\r\nNonsense\r\n\r\n", 400},
        BadHead{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        BadHead{"FoldedField", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", 400},
        BadHead{"Http11WithoutHost", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        BadHead{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        BadHead{"BadContentLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
        BadHead{"ConflictingLengths",
                "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        BadHead{"UnsplittableTarget", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadHead{"FragmentInTarget", "GET /a#top HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadHead{"HostWithPath", "GET / HTTP/1.1\r\nHost: x/../y\r\n\r\n", 400},
        BadHead{"GzipCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        BadHead{"Http2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(HttpServerTest, HeadWithTooManyFieldsGets431) {
  RawClient client(server.port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Host already counts as one field, so adding as many as the limit makes limit + 1. The fields
  // are only four bytes each, to keep the head small.
  for (std::size_t i = 0; i < web::Limits{}.maxHeaderFields; ++i) head += "a:\r\n";
  ASSERT_TRUE(client.send(head + "\r\n"));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  EXPECT_EQ(answer->field("connection"), "close");
}

TEST_F(HttpServerTest, HeadOverOneMebibyteGets431) {
  RawClient client(server.port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Each filler field is 10 + 8000 + 2 = 8012 bytes. From the 25 bytes of the first two lines, the
  // loop passes 1048576 at the 131st field, with 1049597 bytes.
  std::string filler(8000, 'a');
  while (head.size() <= (std::size_t{1} << 20)) head += "X-Filler: " + filler + "\r\n";
  head += "\r\n";
  client.send(head);  // the server may stop reading and answer before all of it went out
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
}

TEST_F(HttpServerTest, HeadJustUnderTheLimitIsServed) {
  RawClient client(server.port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: ";
  // 35 bytes are there already and 4 are kept for the final line ends, so 1048576 - 35 - 4 =
  // 1048537 filler bytes. The head is then exactly 1 MiB, which shows that the limit itself is
  // still allowed.
  head += std::string((std::size_t{1} << 20) - head.size() - 4, 'a');
  head += "\r\n\r\n";
  ASSERT_EQ(head.size(), std::size_t{1} << 20);
  ASSERT_TRUE(client.send(head));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServerTest, FaultInAHandlerEndsOnlyItsConnection) {
  // Must exist before the fault, or the line logged for it would be missed.
  testsupport::LogCapture log;
  RawClient other(server.port());
  ASSERT_TRUE(other.send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A finished exchange makes sure the server has this connection open before the other one
  // breaks.
  ASSERT_TRUE(other.read());

  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.closedWithin());
  // Not even a 500 is sent: the client sees the connection close without a byte.
  EXPECT_TRUE(client.rest().empty());

  ASSERT_TRUE(other.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = other.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /after  11");
  auto lines = log.lines();
  // One fault gives one line, and the two good requests log nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("handler broke"), std::string::npos) << lines[0];
}

}  // namespace
