// Request heads and chunked bodies read from bytes, without a network.
#include "web/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using web::ChunkedDecoder;
using web::RequestFraming;

TEST(HeadScanner, FindsTheEndAcrossGrowingInput) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nNEXT";
  for (std::size_t split = 1; split < head.size(); ++split) {
    web::HeadScanner scanner;
    std::size_t found = scanner.scan(std::string_view(head).substr(0, split));
    if (found == 0) found = scanner.scan(head);
    EXPECT_EQ(found, head.size() - 4) << split;
  }
}

TEST(HeadScanner, AcceptsBareLineFeeds) {
  web::HeadScanner scanner;
  EXPECT_EQ(scanner.scan("GET / HTTP/1.0\nA: b\n\n"), 21u);
}

struct HeadCase {
  std::string name;
  std::string head;
  int status;
  RequestFraming::Body body = RequestFraming::Body::None;
  std::uint64_t length = 0;
  bool keepAlive = true;
  bool expectContinue = false;
  bool closeAfter = false;
};

class ParseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHead, GivesStatusAndFraming) {
  const HeadCase& c = GetParam();
  web::Request request;
  RequestFraming framing;
  EXPECT_EQ(web::parseRequestHead(c.head, request, framing), c.status);
  if (c.status != 0) return;
  EXPECT_EQ(framing.body, c.body);
  EXPECT_EQ(framing.contentLength, c.length);
  EXPECT_EQ(framing.keepAlive, c.keepAlive);
  EXPECT_EQ(framing.expectContinue, c.expectContinue);
  EXPECT_EQ(framing.closeAfter, c.closeAfter);
}

using Body = RequestFraming::Body;
INSTANTIATE_TEST_SUITE_P(
    Heads, ParseHead,
    ::testing::Values(
        HeadCase{"Plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        HeadCase{"Http10", "GET / HTTP/1.0\r\n\r\n", 0, Body::None, 0, false},
        HeadCase{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, Body::None, 0,
                 true},
        HeadCase{"Close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, close\r\n\r\n", 0, Body::None, 0,
                 false},
        HeadCase{"Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 42\r\n\r\n", 0, Body::Length, 42},
        HeadCase{"ZeroLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 0},
        HeadCase{"RepeatedEqualLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\n", 0,
                 Body::Length, 3},
        HeadCase{"Chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", 0,
                 Body::Chunked},
        HeadCase{"ChunkedBesideLength",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
                 Body::Chunked, 0, true, false, true},
        HeadCase{"Continue",
                 "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", 0,
                 Body::Length, 1, true, true},
        HeadCase{"ContinueIgnoredForHttp10",
                 "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", 0, Body::Length, 1,
                 false, false},
        HeadCase{"ValueWithObsText", "GET / HTTP/1.1\r\nHost: x\r\nX-Name: caf\xc3\xa9\r\n\r\n", 0},
        HeadCase{"NegativeLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        HeadCase{"HugeLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
                 400},
        HeadCase{"EmptyLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", 400},
        HeadCase{"ChunkedNotLast", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                 501},
        HeadCase{"ChunkedTwice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
                 400},
        HeadCase{"Identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 501},
        HeadCase{"ControlInValue", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x01\r\n\r\n", 400},
        HeadCase{"ControlInTarget", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"LowerCaseVersion", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"TrailingSpaceAfterVersion", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400},
        HeadCase{"EmptyFieldName", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", 400},
        HeadCase{"UnknownExpectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", 417},
        HeadCase{"Http09", "GET / HTTP/0.9\r\n\r\n", 505}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(ParseHead, KeepsMethodTargetAndFieldsAsSent) {
  web::Request request;
  RequestFraming framing;
  ASSERT_EQ(web::parseRequestHead("pOsT /a%20b?q=1 HTTP/1.1\r\nHost:  x \r\nX-A: 1\r\nx-a:\t2\r\n\r\n",
                                  request, framing),
            0);
  EXPECT_EQ(request.method, "pOsT");
  EXPECT_EQ(request.target, "/a%20b?q=1");
  EXPECT_EQ(request.version, 11u);
  EXPECT_EQ(request.headers.get("host"), "x");
  auto values = request.headers.all("X-A");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1], "2");
}

// Decodes `input` handed over in pieces of `step` bytes, the way a connection refills its buffer.
std::pair<ChunkedDecoder::Status, std::string> decode(const std::string& input, std::size_t step) {
  ChunkedDecoder decoder(64, 256);
  std::string buffer;
  std::string body;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    std::string_view piece;
    auto status = decoder.next(buffer, used, piece);
    if (status == ChunkedDecoder::Status::Data) body.append(piece);
    buffer.erase(0, used);
    if (status == ChunkedDecoder::Status::Done || status == ChunkedDecoder::Status::Error)
      return {status, body};
    if (status == ChunkedDecoder::Status::NeedMore) {
      if (fed == input.size()) return {status, body};
      std::size_t n = std::min(step, input.size() - fed);
      buffer.append(input, fed, n);
      fed += n;
    }
  }
}

struct ChunkCase {
  std::string name;
  std::string input;
  ChunkedDecoder::Status status;
  std::string body;
};

class Chunked : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunked, DecodesTheSameInAnyPieces) {
  const ChunkCase& c = GetParam();
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    auto [status, body] = decode(c.input, step);
    EXPECT_EQ(status, c.status) << "step " << step;
    if (c.status == ChunkedDecoder::Status::Done) {
      EXPECT_EQ(body, c.body) << "step " << step;
    }
  }
}

using S = ChunkedDecoder::Status;
INSTANTIATE_TEST_SUITE_P(
    Bodies, Chunked,
    ::testing::Values(
        ChunkCase{"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", S::Done, "hello world"},
        ChunkCase{"HexAndExtension", "A;name=v\r\n0123456789\r\n0\r\n\r\n", S::Done, "0123456789"},
        ChunkCase{"Trailer", "1\r\nx\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", S::Done, "x"},
        ChunkCase{"BareLineFeeds", "1\nx\n0\n\n", S::Done, "x"}, ChunkCase{"Empty", "0\r\n\r\n", S::Done, ""},
        ChunkCase{"Unfinished", "5\r\nhel", S::NeedMore, ""},
        ChunkCase{"NoSize", "\r\nhello\r\n", S::Error, ""},
        ChunkCase{"NotHex", "g\r\nx\r\n0\r\n\r\n", S::Error, ""},
        ChunkCase{"MissingLineEnd", "1\r\nxy0\r\n\r\n", S::Error, ""},
        ChunkCase{"SizeOverflow", "fffffffffffffffff\r\n", S::Error, ""},
        ChunkCase{"LongSizeLine", "1;" + std::string(100, 'e') + "\r\nx\r\n0\r\n\r\n", S::Error, ""},
        ChunkCase{"LongTrailer", "0\r\nX: " + std::string(300, 't') + "\r\n\r\n", S::Error, ""}),
    [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
