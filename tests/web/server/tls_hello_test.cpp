// The two ClientHello extensions read before OpenSSL answers a handshake: the protocols ALPN offers and the
// server_name's host name, each from bytes the client chose, malformed ones giving nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.hpp"
#include "web/server/tls_hello.hpp"

namespace {

// Taking ints lets a row mix numbers and characters without a narrowing error; each value keeps
// its low eight bits.
std::vector<unsigned char> bytes(std::initializer_list<int> values) {
  std::vector<unsigned char> out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

// A length-prefixed list of ALPN names, as a client writes it.
std::vector<unsigned char> alpn(const std::vector<std::string>& names) {
  // Each name costs one length byte plus its characters: {"h2", "a"} counts 3 + 2 = 5 and comes
  // out as 0 5 2 'h' '2' 1 'a'.
  std::size_t length = 0;
  for (const std::string& name : names) length += 1 + name.size();
  // The big-endian prefix counts the bytes after it, not its own two.
  std::vector<unsigned char> out{static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  for (const std::string& name : names) {
    // One byte holds the length, so a name may have at most 255 characters.
    out.push_back(static_cast<unsigned char>(name.size()));
    for (char c : name) out.push_back(static_cast<unsigned char>(c));
  }
  return out;
}

// `wanted` is in order of preference, and an empty `expected` means that no protocol is found.
struct ProtocolCase {
  std::string name;
  std::vector<unsigned char> extension;
  std::vector<std::string> wanted;
  std::string expected;
};

class OfferedProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(OfferedProtocol, IsTheFirstWantedOneOfAWellFormedList) {
  const ProtocolCase& c = GetParam();
  EXPECT_EQ(web::offeredProtocol(c.extension, c.wanted), c.expected);
}

// Cuts bytes off the end while the length prefix keeps its old value. `drop` must not exceed the
// size, as the subtraction is unsigned.
std::vector<unsigned char> truncated(std::vector<unsigned char> v, std::size_t drop) {
  v.resize(v.size() - drop);
  return v;
}

// The malformed rows place a wanted name before the damage, so a parser that returned at the first
// match would fail them. In ListLongerThanTheExtension the prefix says 5 but 4 bytes follow, with
// "h2" still whole; in NameRunningPastTheList a length of 5 comes after 'a' with nothing behind
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfferedProtocol,
    ::testing::Values(
        ProtocolCase{"OnlyTheWantedOne", alpn({"acme-tls/1"}), {"acme-tls/1"}, "acme-tls/1"},
        ProtocolCase{"AmongOthers", alpn({"h2", "acme-tls/1", "http/1.1"}), {"acme-tls/1"}, "acme-tls/1"},
        ProtocolCase{"OursInOurOrder", alpn({"b", "a"}), {"a", "b"}, "a"},
        ProtocolCase{"NotOffered", alpn({"h2", "http/1.1"}), {"acme-tls/1"}, ""},
        ProtocolCase{"APrefixIsNotTheName", alpn({"acme-tls"}), {"acme-tls/1"}, ""},
        ProtocolCase{"ALongerNameIsNotTheName", alpn({"acme-tls/12"}), {"acme-tls/1"}, ""},
        ProtocolCase{"EmptyExtension", {}, {"a"}, ""}, ProtocolCase{"OneByte", bytes({0}), {"a"}, ""},
        ProtocolCase{"EmptyList", bytes({0, 0}), {"a"}, ""},
        ProtocolCase{"ListLongerThanTheExtension", truncated(alpn({"h2", "a"}), 1), {"h2"}, ""},
        ProtocolCase{"ListShorterThanTheExtension", bytes({0, 2, 1, 'a', 'x'}), {"a"}, ""},
        ProtocolCase{"NameRunningPastTheList", bytes({0, 3, 1, 'a', 5}), {"a"}, ""},
        ProtocolCase{"EmptyName", bytes({0, 3, 1, 'a', 0}), {"a"}, ""}),
    testsupport::namedBy(&ProtocolCase::name));

// A server_name extension with one entry of `type` holding `name`.
std::vector<unsigned char> serverName(const std::string& name, unsigned char type = 0) {
  // An entry is a type byte, two length bytes and the name: "site.example" gives 3 + 12 = 15, so
  // the bytes begin 0 15 0 0 12.
  std::size_t entry = 3 + name.size();
  std::vector<unsigned char> out{static_cast<unsigned char>(entry >> 8), static_cast<unsigned char>(entry),
                                 type, static_cast<unsigned char>(name.size() >> 8),
                                 static_cast<unsigned char>(name.size())};
  for (char c : name) out.push_back(static_cast<unsigned char>(c));
  return out;
}

struct NameCase {
  std::string name;
  std::vector<unsigned char> extension;
  std::string expected;
};

class RequestedHostName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RequestedHostName, IsTheHostNameOfAWellFormedExtension) {
  EXPECT_EQ(web::requestedHostName(GetParam().extension), GetParam().expected);
}

// AnotherTypeFirst needs the parser to step over an entry by its length: 4 bytes for 'x' and 5 for
// "ab" make the 9 of the prefix. EntryHeadCutShort ends after the type and half of the name's
// length.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestedHostName,
    ::testing::Values(NameCase{"HostName", serverName("site.example"), "site.example"},
                      NameCase{"AnotherTypeOnly", serverName("x", 1), ""},
                      NameCase{"AnotherTypeFirst", bytes({0, 9, 1, 0, 1, 'x', 0, 0, 2, 'a', 'b'}), "ab"},
                      NameCase{"EmptyName", serverName(""), ""}, NameCase{"Empty", {}, ""},
                      NameCase{"ListLongerThanTheExtension", truncated(serverName("site.example"), 1), ""},
                      NameCase{"NameRunningPastTheList", bytes({0, 4, 0, 0, 9, 'a'}), ""},
                      NameCase{"EntryHeadCutShort", bytes({0, 2, 0, 0}), ""}),
    testsupport::namedBy(&NameCase::name));

}  // namespace
