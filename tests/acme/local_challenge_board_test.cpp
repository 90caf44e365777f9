// The single instance's challenge board: what it takes (tokens, names and key authorizations within their
// bounds), how many answers it holds, and that names are matched without regard to case.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "acme/local_challenge_board.hpp"
#include "support/case_name.hpp"
#include "support/log_capture.hpp"

namespace {

// A thumbprint's base64url, as the key authorization carries it.
constexpr std::string_view kThumbprint = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

// Joins the two parts with a dot, so token "tok" and thumbprint "abc" give "tok.abc". The default
// thumbprint serves the tests in which only the token matters.
std::string keyAuthorizationOf(std::string_view token, std::string_view thumbprint = kThumbprint) {
  std::string text(token);
  text.push_back('.');
  text.append(thumbprint);
  return text;
}

struct TokenCase {
  std::string name;
  std::string token;
  bool taken;
};

class ChallengeTokens : public ::testing::TestWithParam<TokenCase> {};

// The predicate and the board are checked against the same expectation, so they can't drift apart.
// The size check shows that a refused token leaves no entry behind, even one a lookup would hide.
TEST_P(ChallengeTokens, AreTakenWithinTheirLengthAndAlphabetOnly) {
  const TokenCase& c = GetParam();
  EXPECT_EQ(acme::isChallengeToken(c.token), c.taken);
  testsupport::LogCapture log;
  acme::LocalChallengeBoard board;
  board.publishHttp(c.token, keyAuthorizationOf(c.token));
  EXPECT_EQ(board.httpAnswer(c.token).has_value(), c.taken);
  EXPECT_EQ(board.size(), c.taken ? 1u : 0u);
}

// The cases sit on both sides of the length bound and try characters outside the base64url
// alphabet. NulByte passes the length 3 explicitly: built from the bare literal, the string would
// stop at the NUL and become "a", which is a valid token.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChallengeTokens,
    ::testing::Values(TokenCase{"LetsEncryptShaped", "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", true},
                      TokenCase{"OneCharacter", "a", true},
                      TokenCase{"AtTheBound", std::string(acme::kMaxTokenLength, 'A'), true},
                      TokenCase{"PastTheBound", std::string(acme::kMaxTokenLength + 1, 'A'), false},
                      TokenCase{"Empty", "", false}, TokenCase{"Padding", "abc=", false},
                      TokenCase{"StandardBase64", "ab+c/d", false}, TokenCase{"Slash", "a/b", false},
                      TokenCase{"DotDot", "..", false}, TokenCase{"Escape", "a%2Fb", false},
                      TokenCase{"NulByte", std::string("a\0b", 3), false}),
    testsupport::namedBy(&TokenCase::name));

TEST(LocalChallengeBoard, RefusesKeyAuthorizationsThatAreNotTheTokensOwnOrTooLong) {
  testsupport::LogCapture log;
  acme::LocalChallengeBoard board;
  // This one is well-formed but begins with another token, so its shape alone isn't enough to
  // accept it.
  board.publishHttp("tok", keyAuthorizationOf("other"));
  board.publishHttp("tok", "tok");
  // The thumbprint alone fills the whole bound, so "tok." in front puts the text four characters
  // over it.
  board.publishHttp("tok", keyAuthorizationOf("tok", std::string(acme::kMaxKeyAuthorizationLength, 'x')));
  board.publishHttp("tok", keyAuthorizationOf("tok", "a\r\nb"));
  EXPECT_EQ(board.size(), 0u);
  // A name is published without its token, so there is none to compare with; the missing dot is
  // what gives this text away.
  board.publishTlsAlpn("site.example", "no dot");
  EXPECT_EQ(board.size(), 0u);
}

TEST(LocalChallengeBoard, PublishesReplacesAndWithdraws) {
  acme::LocalChallengeBoard board;
  board.publishHttp("tok", keyAuthorizationOf("tok"));
  board.publishTlsAlpn("Site.Example", keyAuthorizationOf("one"));
  EXPECT_EQ(board.httpAnswer("tok"), keyAuthorizationOf("tok"));
  EXPECT_FALSE(board.httpAnswer("TOK"));  // tokens are case-sensitive
  // Names are not.
  EXPECT_EQ(board.tlsAlpnAnswer("site.example"), keyAuthorizationOf("one"));
  EXPECT_EQ(board.tlsAlpnAnswer("SITE.EXAMPLE"), keyAuthorizationOf("one"));
  board.publishTlsAlpn("site.example", keyAuthorizationOf("two"));
  EXPECT_EQ(board.tlsAlpnAnswer("site.example"), keyAuthorizationOf("two"));
  // Three publishes leave two entries, one for the token and one for the name: the second spelling
  // of the name replaced the first instead of adding to it.
  EXPECT_EQ(board.size(), 2u);

  board.withdrawHttp("tok");
  // Withdrawn in a spelling that was never published, so removal has to fold case just as lookup
  // does.
  board.withdrawTlsAlpn("SITE.example");
  EXPECT_FALSE(board.httpAnswer("tok"));
  EXPECT_FALSE(board.tlsAlpnAnswer("site.example"));
  EXPECT_EQ(board.size(), 0u);
  board.withdrawHttp("never-published");  // nothing to do, nothing breaks
}

TEST(LocalChallengeBoard, NamesAreBoundedAndHostNamesOnly) {
  testsupport::LogCapture log;
  acme::LocalChallengeBoard board;
  // Builds a name of exactly the greatest length from short labels, so that no single label is too
  // long and the total alone decides. With a bound of 10 the loop would stop at "abc.abc." and the
  // next line would add "xx".
  std::string longest;
  while (longest.size() + 4 <= acme::kMaxDomainLength) longest += "abc.";
  longest += std::string(acme::kMaxDomainLength - longest.size(), 'x');
  // The first name is one character past the bound; the others hold a space, a wildcard, a line
  // break or nothing at all.
  for (const std::string& name : {longest + "x", std::string("a b.example"), std::string("*.example"),
                                  std::string("site.example\n"), std::string()})
    board.publishTlsAlpn(name, keyAuthorizationOf("t"));
  EXPECT_EQ(board.size(), 0u);
  board.publishTlsAlpn(longest, keyAuthorizationOf("t"));
  EXPECT_TRUE(board.tlsAlpnAnswer(longest));
  EXPECT_FALSE(board.tlsAlpnAnswer(longest + "x"));
}

// Each kind holds at most kMaxBoardEntries answers: one more is refused (and logged), a replacement of a
// held one still goes, and a withdrawal makes room again.
TEST(LocalChallengeBoard, HoldsABoundedNumberOfAnswersOfEachKind) {
  testsupport::LogCapture log;
  acme::LocalChallengeBoard board;
  // Fills both kinds to their limit with distinct keys, "0" and "0.example" onwards. The size
  // counts both kinds together, hence twice the bound.
  for (std::size_t i = 0; i < acme::kMaxBoardEntries; ++i) {
    const std::string token = std::to_string(i);
    std::string name = token;
    name.append(".example");
    board.publishHttp(token, keyAuthorizationOf(token));
    board.publishTlsAlpn(name, keyAuthorizationOf("x"));
  }
  EXPECT_EQ(board.size(), 2 * acme::kMaxBoardEntries);
  // With both kinds full, one more of each is refused, which accounts for the two log lines
  // counted below.
  board.publishHttp("extra", keyAuthorizationOf("extra"));
  board.publishTlsAlpn("extra.example", keyAuthorizationOf("x"));
  EXPECT_FALSE(board.httpAnswer("extra"));
  EXPECT_FALSE(board.tlsAlpnAnswer("extra.example"));
  EXPECT_EQ(log.count("not published"), 2);

  // "0.example" is already held, so the limit must be applied to new keys only and not to every
  // publish.
  board.publishTlsAlpn("0.example", keyAuthorizationOf("y"));
  EXPECT_EQ(board.tlsAlpnAnswer("0.example"), keyAuthorizationOf("y"));
  // Withdrawing "0" frees one place among the tokens; "extra", refused a moment ago, takes it and
  // the total is back at the limit.
  board.withdrawHttp("0");
  board.publishHttp("extra", keyAuthorizationOf("extra"));
  EXPECT_TRUE(board.httpAnswer("extra"));
  EXPECT_EQ(board.size(), 2 * acme::kMaxBoardEntries);
}

// The manager's thread publishes while workers read: every answer read is one that was published whole.
TEST(LocalChallengeBoard, ReadersSeeWholeAnswersWhileOthersPublish) {
  acme::LocalChallengeBoard board;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto answer = board.httpAnswer("tok");
      // The token is withdrawn between rounds, so finding no answer is normal. Only an answer that
      // is present and differs from the published text counts as wrong.
      if (answer && *answer != keyAuthorizationOf("tok")) wrong.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    board.publishHttp("tok", keyAuthorizationOf("tok"));
    board.withdrawHttp("tok");
  }
  // The reader loops until it sees this flag, so it has to be set before the join or the test
  // would hang. The count is read after the join, when it can no longer change.
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
