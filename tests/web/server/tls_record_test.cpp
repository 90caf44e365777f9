// The first bytes on a TLS port, judged before OpenSSL sees them.
#include "web/server/tls_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"

namespace {

using web::FirstBytes;

// `bytes` may contain NULs, so rows with binary data build the string from a list or a count, not
// from a literal, which would end at the first NUL.
struct FirstBytesCase {
  std::string name;
  std::string bytes;
  FirstBytes expected;
};

// A record header and a handshake header announcing a ClientHello of `length` bytes.
std::string helloStart(std::size_t length, unsigned char recordMinor = 0x01) {
  // Five bytes of record header, then four of handshake header. The record length stays 0x0200 =
  // 512 whatever `length` is, since a handshake message may span several records; only the last
  // three bytes carry `length`, big-endian, so 512 becomes 0, 2, 0.
  return std::string{0x16,
                     0x03,
                     static_cast<char>(recordMinor),
                     0x02,
                     0x00,
                     0x01,
                     static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8 & 0xff),
                     static_cast<char>(length & 0xff)};
}

class FirstBytesTable : public ::testing::TestWithParam<FirstBytesCase> {};

TEST_P(FirstBytesTable, Judged) {
  const FirstBytesCase& c = GetParam();
  EXPECT_EQ(web::classifyFirstBytes(c.bytes), c.expected);
}

// The rows sit on both sides of each boundary. A hello of exactly kMaxClientHelloBytes passes and
// one byte more is too large; the record length 0x4001 is 16385, one over the 16384 that TLS
// allows for plaintext. Five bytes of a good record header still need more, because the handshake
// type is the sixth byte, and a 2 there (ServerHello) is refused at once. "POS" may yet become a
// method, while eleven letters without a space may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstBytesTable,
    ::testing::Values(
        FirstBytesCase{"Nothing", "", FirstBytes::NeedMore},
        FirstBytesCase{"RecordHeaderOnly", helloStart(512).substr(0, 5), FirstBytes::NeedMore},
        FirstBytesCase{"ClientHello", helloStart(512), FirstBytes::Handshake},
        FirstBytesCase{"ClientHelloOfOldRecordVersion", helloStart(512, 0x00), FirstBytes::Handshake},
        FirstBytesCase{"ClientHelloAtTheLimit", helloStart(web::kMaxClientHelloBytes), FirstBytes::Handshake},
        FirstBytesCase{"ClientHelloOverTheLimit", helloStart(web::kMaxClientHelloBytes + 1),
                       FirstBytes::HelloTooLarge},
        FirstBytesCase{"RecordVersionUnknown", helloStart(512, 0x09), FirstBytes::NotTls},
        FirstBytesCase{"RecordTooLong", std::string{0x16, 0x03, 0x01, 0x40, 0x01}, FirstBytes::NotTls},
        FirstBytesCase{"EmptyRecord", std::string{0x16, 0x03, 0x01, 0x00, 0x00}, FirstBytes::NotTls},
        FirstBytesCase{"ServerHelloFromAClient", std::string{0x16, 0x03, 0x03, 0x00, 0x40, 0x02},
                       FirstBytes::NotTls},
        FirstBytesCase{"AlertRecord", std::string{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28},
                       FirstBytes::NotTls},
        FirstBytesCase{"SslVersion2Hello", std::string{static_cast<char>(0x80), 0x2e, 0x01, 0x00, 0x02},
                       FirstBytes::NotTls},
        FirstBytesCase{"Get", "GET / HTTP/1.1\r\n", FirstBytes::PlainHttp},
        FirstBytesCase{"Options", "OPTIONS * HTTP/1.1\r\n", FirstBytes::PlainHttp},
        FirstBytesCase{"MethodSoFar", "POS", FirstBytes::NeedMore},
        FirstBytesCase{"LowerCaseMethod", "get / HTTP/1.1", FirstBytes::NotTls},
        FirstBytesCase{"TooShortForAMethod", "GE / HTTP/1.1", FirstBytes::NotTls},
        FirstBytesCase{"LettersWithoutEnd", "ABCDEFGHIJK", FirstBytes::NotTls},
        FirstBytesCase{"ZeroBytes", std::string(9, '\0'), FirstBytes::NotTls}),
    testsupport::namedBy(&FirstBytesCase::name));

}  // namespace
