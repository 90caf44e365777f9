/*
 * Checks which handler or redirect a request target leads to, without any network. Handlers that
 * answer with their own name are registered in a table, a target is split into the request, the
 * table is asked to route it, and the chosen handler is called to see whose name comes back.
 * Splitting has to come before routing in every test. The fixture shares one site-like table among
 * the broad target lists, while the other tests build small tables for a single rule each.
 */
#include "web/server/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The name is captured by copy because the handler runs long after this call has returned. Being
// immediate, it can be called directly by the tests, with no coroutine to drive.
web::Handler named(std::string name) {
  return web::Handler(web::Handler::Immediate([name](web::Request&) {
    web::Response response;
    response.body = name;
    return response;
  }));
}

// The site's table, in the order it is registered.
class SiteRoutes : public ::testing::Test {
 protected:
  // A pattern ending in a slash covers everything below it, so "/" catches whatever nothing else
  // matches; the others match only their exact path. "/over-mij" answers "about", which is why the
  // path "/about" itself ends up at "home".
  SiteRoutes() {
    router.handle("/static/", named("static"));
    router.handle("/", named("home"));
    router.handle("/contact", named("contact"));
    router.handle("/over-mij", named("about"));
    router.handle("/health", named("health"));
  }

  web::Router::Decision route(const std::string& target) const {
    web::Request request;
    request.target = target;
    // An EXPECT, since gtest's ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(web::splitTarget(request)) << target;
    return router.route(request);
  }

  // The handler's name, "301 <location>" for a redirect, or "none".
  std::string outcome(const std::string& target) const {
    auto decision = route(target);
    // Has to be tested before the handler: a redirect leaves the handler null too, and would
    // otherwise be reported as "none".
    if (decision.redirects) {
      EXPECT_EQ(decision.redirect.status, 301) << target;
      return "301 " + std::string(decision.redirect.headers.get("Location").value_or("(no Location)"));
    }
    if (decision.handler == nullptr) return "none";
    // An empty request is enough, as the named handlers don't look at it.
    web::Request request;
    return (*decision.handler->immediate())(request).body;
  }

  web::Router router;
};

struct RouteCase {
  std::string target;
  std::string outcome;
};

// Escapes are decoded before matching, so "/%63ontact" is "/contact", but an encoded slash does
// not separate segments: "/static%2Fx" is not below "/static/" and falls to "/". Case counts, the
// query does not, and a full URL is matched by its path. "*" is no path at all, so even "/"
// doesn't take it.
TEST_F(SiteRoutes, PicksTheLongestMatchingPattern) {
  const std::vector<RouteCase> cases = {
      {"/", "home"},
      {"/contact", "contact"},
      {"/contact?x=1", "contact"},
      {"/over-mij", "about"},
      {"/health", "health"},
      {"/contact/", "home"},
      {"/contact/x", "home"},
      {"/contactx", "home"},
      {"/about", "home"},
      {"/favicon.ico", "home"},
      {"/nothing-here", "home"},
      {"/Contact", "home"},
      {"/static/", "static"},
      {"/static/x", "static"},
      {"/static/css/site.css", "static"},
      {"/staticx", "home"},
      {"/%63ontact", "contact"},
      {"/st%61tic/x", "static"},
      {"/contact%2F", "home"},
      {"/static%2Fx", "home"},
      {"http://example.com/health", "health"},
      {"*", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.target), c.outcome) << c.target;
}

// The location keeps the query and the escapes as they were sent: "/st%61tic" becomes
// "/st%61tic/". Dot segments are resolved even when escaped, while "..." and "..c" are ordinary
// names. Cleaning does not add the subtree's slash as well: "/static/css/.." goes to "/static",
// which redirects once more.
TEST_F(SiteRoutes, RedirectsSubtreeRootsAndUncleanPaths) {
  // No location may start with two slashes or with a slash and a backslash, since browsers treat
  // both as the start of another host. So "/a/..//evil.example" collapses to a single slash, and
  // "/./\evil.example" gets its backslash written as %5C. "/\evil.example" is already clean and is
  // served without a redirect.
  const std::vector<RouteCase> cases = {
      {"/static", "301 /static/"},
      {"/static?v=2", "301 /static/?v=2"},
      {"/st%61tic", "301 /st%61tic/"},
      {"/a/../contact?q=1", "301 /contact?q=1"},
      {"/static/../x?y", "301 /x?y"},
      {"//x", "301 /x"},
      {"/./", "301 /"},
      {"/.", "301 /"},
      {"/..", "301 /"},
      {"/../../etc/passwd", "301 /etc/passwd"},
      {"/static//css/", "301 /static/css/"},
      {"/static/./a%20b", "301 /static/a%20b"},
      {"/static/%2e%2E/x", "301 /x"},
      {"/static/css/..", "301 /static"},
      {"/static/css/../", "301 /static/"},
      {"/./\\evil.example", "301 /%5Cevil.example"},
      {"/.//\\evil.example/", "301 /%5Cevil.example/"},
      {"/%2e/\\evil.example?x", "301 /%5Cevil.example?x"},
      {"/a/..//evil.example", "301 /evil.example"},
      {"/%5Cevil.example", "home"},
      {"/a/b/..c", "home"},
      {"/...", "home"},
      {"//\\b/Ab?q", "301 /%5Cb/Ab?q"},
      {"///\\", "301 /%5C"},
      {"/\\evil.example", "home"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.target), c.outcome) << c.target;
}

TEST_F(SiteRoutes, RedirectHasNoBody) {
  auto decision = route("/static");
  ASSERT_TRUE(decision.redirects);
  EXPECT_EQ(decision.handler, nullptr);
  EXPECT_TRUE(decision.redirect.body.empty());
}

TEST(Router, EmptyTableGivesNoHandler) {
  web::Router router;
  web::Request request;
  request.target = "/x";
  ASSERT_TRUE(web::splitTarget(request));
  auto decision = router.route(request);
  EXPECT_EQ(decision.handler, nullptr);
  EXPECT_FALSE(decision.redirects);
}

// "/docs/" alone would send "/docs" to "/docs/"; registering "/docs" as well turns that redirect
// off.
TEST(Router, ExactRouteForTheRootTakesPrecedenceOverTheRedirect) {
  web::Router router;
  router.handle("/docs/", named("tree"));
  router.handle("/docs", named("page"));
  web::Request request;
  request.target = "/docs";
  ASSERT_TRUE(web::splitTarget(request));
  auto decision = router.route(request);
  ASSERT_FALSE(decision.redirects);
  ASSERT_NE(decision.handler, nullptr);
  EXPECT_EQ((*decision.handler->immediate())(request).body, "page");
}

TEST(Router, LaterRegistrationReplacesEarlier) {
  web::Router router;
  router.handle("/x", named("first"));
  router.handle("/x", named("second"));
  web::Request request;
  request.target = "/x";
  ASSERT_TRUE(web::splitTarget(request));
  auto decision = router.route(request);
  ASSERT_NE(decision.handler, nullptr);
  EXPECT_EQ((*decision.handler->immediate())(request).body, "second");
}

// "/a/b/" takes its own root and what lies below it. "/a/bc" shares its first letters but not the
// slash, so it stays with "/a/".
TEST(Router, NestedSubtreesPreferTheDeeperOne) {
  web::Router router;
  router.handle("/a/", named("a"));
  router.handle("/a/b/", named("ab"));
  // Spelling out the first pair fixes the element type for the list; the bare braces after it are
  // converted to that type.
  for (auto [target, expected] :
       {std::pair{"/a/x", "a"}, {"/a/b/x", "ab"}, {"/a/b/", "ab"}, {"/a/bc", "a"}}) {
    web::Request request;
    request.target = target;
    ASSERT_TRUE(web::splitTarget(request));
    auto decision = router.route(request);
    ASSERT_NE(decision.handler, nullptr) << target;
    EXPECT_EQ((*decision.handler->immediate())(request).body, expected) << target;
  }
}

// An HTTPS site's plain port: requests that came without TLS go to the plain table alone, whatever the
// secure table holds for their path, and requests over TLS never see the plain table.
TEST(Router, PlainRequestsGoToThePlainTableWhenOneIsSet) {
  web::Router secure;
  secure.handle("/", named("secure home"));
  secure.handle("/health", named("secure health"));
  web::Router plain;
  plain.handle("/", named("plain redirect"));
  plain.handle("/health", named("plain health"));
  // Both kinds of request enter through the secure table; the flag on the request alone decides
  // which table answers.
  auto outcome = [&](const std::string& target, bool overTls) {
    web::Request request;
    request.target = target;
    request.secure = overTls;
    EXPECT_TRUE(web::splitTarget(request));
    auto decision = secure.route(request);
    return decision.handler ? (*decision.handler->immediate())(request).body : std::string("none");
  };
  EXPECT_EQ(outcome("/contact", false), "secure home") << "no plain table set yet";
  secure.routePlainHttpBy(&plain);
  // Neither table holds "/contact", so it falls to the "/" of whichever table was used. "/health"
  // is in both, which shows that an exact match in the secure table doesn't win over the plain
  // one.
  EXPECT_EQ(outcome("/contact", false), "plain redirect");
  EXPECT_EQ(outcome("/health", false), "plain health");
  EXPECT_EQ(outcome("/contact", true), "secure home");
  EXPECT_EQ(outcome("/health", true), "secure health");
}

}  // namespace
