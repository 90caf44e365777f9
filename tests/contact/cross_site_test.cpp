// Which submissions come from another site's page, by the headers browsers send.

#include "contact/cross_site.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace contact {
namespace {

TEST(CrossSite, TellsAStrangersFormByFetchSiteOrOrigin) {
  struct Case {
    std::string name;
    // Holds just the headers a case sends, so a row can leave out Host or Origin to test its
    // absence.
    std::vector<std::pair<std::string, std::string>> headers;
    bool crossSite;
  };
  const std::vector<Case> cases = {
      {"neither header: an older browser or a script", {{"Host", "example.nl"}}, false},
      {"same origin", {{"Host", "example.nl"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed or bookmarked", {{"Host", "example.nl"}, {"Sec-Fetch-Site", "none"}}, false},
      {"cross-site", {{"Host", "example.nl"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"same site, another subdomain", {{"Host", "example.nl"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {"fetch site in any case", {{"Host", "example.nl"}, {"Sec-Fetch-Site", "Cross-Site"}}, true},
      {"fetch site wins over a matching origin",
       {{"Host", "example.nl"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://example.nl"}},
       true},
      {"fetch site wins over a foreign origin",
       {{"Host", "example.nl"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}},
       false},
      {"origin of this host", {{"Host", "example.nl"}, {"Origin", "https://example.nl"}}, false},
      {"origin of this host, ports aside",
       {{"Host", "example.nl:8080"}, {"Origin", "http://Example.NL:8443"}},
       false},
      {"origin of another host", {{"Host", "example.nl"}, {"Origin", "https://evil.example"}}, true},
      {"origin of a subdomain", {{"Host", "example.nl"}, {"Origin", "https://www.example.nl"}}, true},
      {"opaque origin", {{"Host", "example.nl"}, {"Origin", "null"}}, true},
      {"malformed origin", {{"Host", "example.nl"}, {"Origin", "example.nl"}}, true},
      {"origin with a path", {{"Host", "example.nl"}, {"Origin", "https://example.nl/x"}}, true},
      {"origin without a Host to compare", {{"Origin", "https://example.nl"}}, true},
      {"IPv6 host", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, false},
      {"another IPv6 host", {{"Host", "[::1]:8080"}, {"Origin", "http://[::2]:8080"}}, true},
  };
  for (const Case& c : cases) {
    // A new request for each case keeps one row's headers from deciding the next.
    web::Request request;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // name tells which row failed.
    EXPECT_EQ(isCrossSiteSubmission(request), c.crossSite) << c.name;
  }
}

}  // namespace
}  // namespace contact
