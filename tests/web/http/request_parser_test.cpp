// Request heads and chunked bodies read from bytes, without a network.
#include "web/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using web::ChunkedDecoder;
using web::HeadError;
using web::RequestFraming;

// The head ends where NEXT begins, after 27 of the 31 bytes. Each split first offers a beginning
// of the input, then the whole of it to the same scanner, so the end must be found wherever the
// first scan stopped, even within the closing line ends.
TEST(HeadScanner, FindsTheEndAcrossGrowingInput) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nNEXT";
  for (std::size_t split = 1; split < head.size(); ++split) {
    web::HeadScanner scanner;
    std::size_t found = scanner.scan(std::string_view(head).substr(0, split));
    // A result of 0 means the end is not there yet. The second call passes all the bytes again,
    // not just the new ones. From split 27 on, the first scan already finds the end.
    if (found == 0) found = scanner.scan(head);
    EXPECT_EQ(found, head.size() - 4) << split;
  }
}

TEST(HeadScanner, AcceptsBareLineFeeds) {
  web::HeadScanner scanner;
  EXPECT_EQ(scanner.scan("GET / HTTP/1.0\nA: b\n\n"), 21u);
}

// Low, so that both sides of the limit are easy to reach: Host plus 7 fields is accepted, Host
// plus 8 is refused.
constexpr std::size_t maxFields = 8;

// The defaults describe an HTTP/1.1 request without a body on a connection that stays open, so an
// accepted row gives just what differs. In a refused row the framing values are not read.
struct HeadCase {
  std::string name;
  std::string head;
  std::optional<HeadError> error;  // none: the head is accepted
  RequestFraming::Body body = RequestFraming::Body::None;
  std::uint64_t length = 0;
  bool keepAlive = true;
  bool expectContinue = false;
  bool closeAfter = false;
};

class ParseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHead, GivesErrorOrFraming) {
  const HeadCase& c = GetParam();
  web::Request request;
  RequestFraming framing;
  auto parsed = web::parseRequestHead(c.head, request, framing, maxFields);
  if (c.error) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(web::headErrorText(parsed.error()), web::headErrorText(*c.error));
    return;
  }
  ASSERT_TRUE(parsed) << web::headErrorText(parsed.error());
  EXPECT_EQ(framing.body, c.body);
  EXPECT_EQ(framing.contentLength, c.length);
  EXPECT_EQ(framing.keepAlive, c.keepAlive);
  EXPECT_EQ(framing.expectContinue, c.expectContinue);
  EXPECT_EQ(framing.closeAfter, c.closeAfter);
}

// Each line is a whole field with an empty value, and repeats of one name count separately toward
// the limit.
std::string fields(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "a:\r\n";
  return text;
}

using Body = RequestFraming::Body;
using E = HeadError;
// Accepted heads come first, then refused ones. A chunked coding beside a length wins: the length
// stays 0 and closeAfter is set although keepAlive is true. A Content-Length of 0 gives
// Body::None, and "3, 3" counts as one length of 3, while 1 and 2 on two lines conflict.
// HugeLength has 20 nines, more than 64 bits hold. Host is required in HTTP/1.1, not in HTTP/1.0,
// but is checked there too when sent. The row names become part of the test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Heads, ParseHead,
    ::testing::Values(
        HeadCase{"Plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}},
        HeadCase{"Http10", "GET / HTTP/1.0\r\n\r\n", {}, Body::None, 0, false},
        HeadCase{
            "Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", {}, Body::None, 0, true},
        HeadCase{
            "Close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, close\r\n\r\n", {}, Body::None, 0, false},
        HeadCase{"Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 42\r\n\r\n", {}, Body::Length, 42},
        HeadCase{"ZeroLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {}},
        HeadCase{"RepeatedEqualLength",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\n",
                 {},
                 Body::Length,
                 3},
        HeadCase{
            "Chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", {}, Body::Chunked},
        HeadCase{"ChunkedBesideLength",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                 {},
                 Body::Chunked,
                 0,
                 true,
                 false,
                 true},
        HeadCase{"ChunkedInHttp10",
                 "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                 {},
                 Body::Chunked,
                 0,
                 false,
                 false,
                 true},
        HeadCase{"Continue",
                 "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
                 {},
                 Body::Length,
                 1,
                 true,
                 true},
        HeadCase{"ContinueIgnoredForHttp10",
                 "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
                 {},
                 Body::Length,
                 1,
                 false,
                 false},
        HeadCase{"ValueWithObsText", "GET / HTTP/1.1\r\nHost: x\r\nX-Name: caf\xc3\xa9\r\n\r\n", {}},
        HeadCase{"HostWithPort", "GET / HTTP/1.1\r\nHost: example.nl:8080\r\n\r\n", {}},
        HeadCase{"HostIpv4", "GET / HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", {}},
        HeadCase{"HostIpv6WithPort", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", {}},
        HeadCase{"HostIpFuture", "GET / HTTP/1.1\r\nHost: [v1.fe80::a+en1]\r\n\r\n", {}},
        HeadCase{"HostPercentEncoded", "GET / HTTP/1.1\r\nHost: xn--caf-dma%2E\r\n\r\n", {}},
        HeadCase{"HostEmpty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {}},
        HeadCase{"FieldsAtTheLimit", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(maxFields - 1) + "\r\n", {}},

        HeadCase{"NoSpaces", "GET\r\nHost: x\r\n\r\n", E::MalformedRequestLine},
        HeadCase{"BadMethodByte", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", E::InvalidMethod},
        HeadCase{"EmptyTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", E::InvalidTarget},
        HeadCase{"ControlInTarget", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", E::InvalidTarget},
        HeadCase{"FragmentInTarget", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", E::InvalidTarget},
        HeadCase{"LowerCaseVersion", "GET / http/1.1\r\nHost: x\r\n\r\n", E::MalformedVersion},
        HeadCase{"TrailingSpaceAfterVersion", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", E::MalformedVersion},
        HeadCase{"Http09", "GET / HTTP/0.9\r\n\r\n", E::UnsupportedVersion},
        HeadCase{"Http2", "GET / HTTP/2.0\r\n\r\n", E::UnsupportedVersion},
        HeadCase{"FieldWithoutColon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", E::MalformedField},
        HeadCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", E::MalformedField},
        HeadCase{"EmptyFieldName", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", E::MalformedField},
        HeadCase{"ControlInValue", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x01\r\n\r\n", E::InvalidFieldValue},
        HeadCase{"FoldedField", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", E::ObsoleteLineFolding},
        HeadCase{"NoEmptyLine", "GET / HTTP/1.1\r\nHost: x\r\n", E::UnterminatedHead},
        HeadCase{"FieldsOverTheLimit", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(maxFields) + "\r\n",
                 E::TooManyFields},
        HeadCase{"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", E::MissingHost},
        HeadCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", E::DuplicateHost},
        HeadCase{"HostWithPath", "GET / HTTP/1.1\r\nHost: x/y\r\n\r\n", E::InvalidHost},
        HeadCase{"HostWithUserInfo", "GET / HTTP/1.1\r\nHost: user@x\r\n\r\n", E::InvalidHost},
        HeadCase{"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::InvalidHost},
        HeadCase{"HostWithBadPort", "GET / HTTP/1.1\r\nHost: x:8o\r\n\r\n", E::InvalidHost},
        HeadCase{"HostWithTwoColons", "GET / HTTP/1.1\r\nHost: x:1:2\r\n\r\n", E::InvalidHost},
        HeadCase{"HostBadIpv6", "GET / HTTP/1.1\r\nHost: [2001:db8::g]\r\n\r\n", E::InvalidHost},
        HeadCase{"HostUnclosedBracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", E::InvalidHost},
        HeadCase{"HostBadEscape", "GET / HTTP/1.1\r\nHost: x%2\r\n\r\n", E::InvalidHost},
        HeadCase{"HostInHttp10Checked", "GET / HTTP/1.0\r\nHost: a\\b\r\n\r\n", E::InvalidHost},
        HeadCase{"NegativeLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
                 E::InvalidContentLength},
        HeadCase{"HugeLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
                 E::InvalidContentLength},
        HeadCase{"EmptyLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n",
                 E::InvalidContentLength},
        HeadCase{"ConflictingLengths",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                 E::ConflictingContentLength},
        HeadCase{"ChunkedNotLast", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                 E::UnsupportedTransferCoding},
        HeadCase{"Identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
                 E::UnsupportedTransferCoding},
        HeadCase{"ChunkedTwice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
                 E::ChunkedNotFinal},
        HeadCase{"EmptyCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n",
                 E::ChunkedNotFinal},
        HeadCase{"UnknownExpectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n",
                 E::UnsupportedExpectation}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Pins a sample of the codes: 431 for a head with too many fields or bytes, 501 for an unsupported
// transfer coding, 417 for an expectation, 505 for a version, and 400 for the malformed heads
// listed.
TEST(HeadError, EachHasItsStatus) {
  const std::pair<HeadError, int> cases[] = {
      {E::MalformedRequestLine, 400},   {E::InvalidTarget, 400},
      {E::UnsupportedVersion, 505},     {E::TooManyFields, 431},
      {E::HeadTooLarge, 431},           {E::InvalidHost, 400},
      {E::ChunkedNotFinal, 400},        {E::UnsupportedTransferCoding, 501},
      {E::UnsupportedExpectation, 417},
  };
  for (auto [error, status] : cases)
    EXPECT_EQ(web::headErrorStatus(error), status) << web::headErrorText(error);
}

TEST(HeadError, EachHasItsOwnLowerCaseName) {
  std::set<std::string> names;
  // regex_match needs the whole name to fit, so capitals, digits, and leading, trailing or doubled
  // underscores fail.
  const std::regex word("[a-z]+(_[a-z]+)*");
  // The cast relies on the enumerators running from 0 without gaps up to kHeadErrorCount; one
  // beyond the count would go untested.
  for (std::size_t i = 0; i < web::kHeadErrorCount; ++i) {
    std::string name(web::headErrorName(static_cast<HeadError>(i)));
    EXPECT_TRUE(std::regex_match(name, word)) << name;
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
  }
}

// The method keeps its odd case and the target stays percent-encoded. Blanks around a value are
// dropped, so Host gives a bare x, and X-A and x-a are two values of one name, in the order sent.
TEST(ParseHead, KeepsMethodTargetAndFieldsAsSent) {
  web::Request request;
  RequestFraming framing;
  ASSERT_TRUE(web::parseRequestHead("pOsT /a%20b?q=1 HTTP/1.1\r\nHost:  x \r\nX-A: 1\r\nx-a:\t2\r\n\r\n",
                                    request, framing, maxFields));
  EXPECT_EQ(request.method, "pOsT");
  EXPECT_EQ(request.target, "/a%20b?q=1");
  EXPECT_EQ(request.version, 11u);
  EXPECT_EQ(request.headers.get("host"), "x");
  auto values = request.headers.all("X-A");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1], "2");
}

// Plays the part of a connection: hands the decoder what is in the buffer, drops the bytes it used
// and adds at most step more when it asks. Returns the last status with the body gathered so far.
std::pair<ChunkedDecoder::Status, std::string> decode(const std::string& input, std::size_t step) {
  // Both bounds are small enough for the table to break them: LongSizeLine has 102 bytes before
  // its line end, and LongTrailer more than 300.
  ChunkedDecoder decoder(64, 256);
  std::string buffer;
  std::string body;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    std::string_view piece;
    auto status = decoder.next(buffer, used, piece);
    // The piece may be a view into buffer, so it is copied before the erase below, which would
    // shift or drop its bytes.
    if (status == ChunkedDecoder::Status::Data) body.append(piece);
    buffer.erase(0, used);
    if (status == ChunkedDecoder::Status::Done || status == ChunkedDecoder::Status::Error)
      return {status, body};
    if (status == ChunkedDecoder::Status::NeedMore) {
      // The input is used up while the decoder still wants more: without this return the loop
      // would append nothing and never end.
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
  // Step 1 cuts between every two bytes, step 3 falls at changing places within sizes and line
  // ends, and 1000 hands over each of these inputs whole.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    auto [status, body] = decode(c.input, step);
    EXPECT_EQ(status, c.status) << "step " << step;
    // Only a finished body is compared. How much came out before an error or a cut-off may depend
    // on the step, so the empty body in those rows is not an expectation.
    if (c.status == ChunkedDecoder::Status::Done) {
      EXPECT_EQ(body, c.body) << "step " << step;
    }
  }
}

using S = ChunkedDecoder::Status;
// A is 10 in hex, and its extension is skipped. In MissingLineEnd the size covers x alone, so y
// stands where the line end belongs. SizeOverflow has 17 hex digits, or 68 bits, more than a
// 64-bit size holds. Unfinished brings 3 of its 5 bytes and ends in NeedMore, not Error.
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
