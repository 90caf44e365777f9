// The server binary from the outside: start-up, its failures, the health probe, routing and the header limit.

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "support.hpp"
#include "support/gunzip.hpp"

namespace {

using e2e::ServerProcess;
using e2e::TempDir;

// A stamp such as "2031/04/05 06:07:08 " is exactly 20 characters: ten for the date, a space,
// eight for the time and a closing space. `isLogLine` cuts the line at that length, so a change to
// the pattern must change the number there too.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// True when the line has a stamp and the text right after it starts with `message_prefix`. The
// stamp is tested first because `substr(20)` throws on a line shorter than 20 characters, and a
// match guarantees at least that many. `rfind(..., 0) == 0` looks at the start only, so the rest
// of the message is free and an empty prefix accepts any stamped line.
bool isLogLine(const std::string& line, const std::string& message_prefix) {
  return std::regex_search(line, kStamp) && line.substr(20).rfind(message_prefix, 0) == 0;
}

// A working directory holding the shipped site.
void copySite(const TempDir& dir) {
  namespace fs = std::filesystem;
  // `recursive` is needed to bring along subdirectories such as static/css. Existing files are not
  // overwritten but make the copy throw, so call this once on a fresh directory and let a test
  // write its own changes afterwards. Those changes touch the copy and not the source tree.
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  fs::copy(e2e::sourceDir() / "static", dir.path() / "static", fs::copy_options::recursive);
}

// One server, started before the suite's first test and stopped after its last, answers all tests
// of this fixture. A test here must therefore leave it running and must not rely on what another
// test did. Tests that need other settings, other files or a stop start a server of their own.
class RunningServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    copySite(*dir_);
    std::string why;
    // The suite hooks are static, so the process is kept in a raw pointer: `release()` takes it
    // from the smart pointer, and `TearDownTestSuite` has to delete it. If the start fails the
    // pointer is null, the assertion shows `why`, and the port stays 0.
    server_ = ServerProcess::startListening(dir_->path(), {}, &why).release();
    ASSERT_NE(server_, nullptr) << why;
    port_ = server_->port();
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it was started in. After a failed start this pointer is
    // null, and deleting null does nothing.
    delete server_;
    delete dir_;
  }
  static inline TempDir* dir_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
};

// Only the first line is compared, because other lines may follow it: with no chat configured, for
// instance, a warning comes next.
TEST_F(RunningServer, LogsTheStartLineWithTheListeningAddress) {
  auto lines = server_->logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(isLogLine(lines.front(), "Server starting on :" + std::to_string(port_))) << lines.front();
}

// The path answers whatever the method, even "get", which is not GET because HTTP methods are
// case-sensitive. A HEAD answer has no body but still announces the 45 bytes a GET would bring.
// The size assertion ties the literal "45" below to the body, so both change together.
TEST_F(RunningServer, HealthAnswersEveryMethodWithTheFixedBody) {
  const std::string body = R"({"status":"healthy","service":"tarnwickholt"})";
  ASSERT_EQ(body.size(), 45u);
  for (std::string method : {"GET", "POST", "HEAD", "DELETE", "get"}) {
    auto r = e2e::request(port_, method, "/health");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << method;
    EXPECT_EQ(r.header("Content-Length"), "45") << method;
    EXPECT_TRUE(r.header("Date").has_value()) << method;
    EXPECT_EQ(r.body, method == "HEAD" ? "" : body) << method;
  }
}

TEST_F(RunningServer, RedirectsKeepTheQuery) {
  struct Case {
    std::string target;
    std::string location;
  };
  // Each location is compared whole. "/static?v=2" gets its slash before the query, and
  // "/a/../health?x=1" is cleaned to "/health" with the query put back. In the last two, cleaning
  // alone would leave "/\evil.example", which browsers read as "//evil.example", an address on
  // another host; writing the backslash as %5C keeps it a path on this one.
  for (const Case& c : std::vector<Case>{
           {"/static?v=2", "/static/?v=2"},
           {"/static", "/static/"},
           {"/a/../health?x=1", "/health?x=1"},
           {"//health", "/health"},
           {"/./contact", "/contact"},
           // Never a location a browser takes for another host.
           {"/./\\evil.example", "/%5Cevil.example"},
           {"/.//\\evil.example?q", "/%5Cevil.example?q"},
       }) {
    auto r = e2e::request(port_, "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
  }
}

// A path without a route is answered with status 200 and the home page, not with 404. A trailing
// slash is enough to miss a route: "/contact/" and "/health/" are in the list for that.
TEST_F(RunningServer, UnclaimedPathsGetTheHomePage) {
  auto home = e2e::request(port_, "GET", "/");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");
  for (std::string target : {"/nothing-here", "/contact/", "/about", "/favicon.ico", "/health/"}) {
    for (std::string method : {"GET", "POST", "HEAD"}) {
      auto r = e2e::request(port_, method, target);
      EXPECT_EQ(r.status, 200) << method << " " << target;
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << method << " " << target;
      if (method == "HEAD") {
        // HEAD must announce the length of the body that GET sends.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(home.body.size())) << target;
      } else {
        // The body must match byte for byte, so the home page may hold nothing that differs
        // between requests, such as a time or a nonce.
        EXPECT_EQ(r.body, home.body) << method << " " << target;
      }
    }
  }
}

TEST_F(RunningServer, PagesCarryTheSecurityPoliciesAndFilesNosniffButNoHsts) {
  struct Case {
    std::string method;
    std::string target;
    // Says whether the two page-only policies must be present or must be absent; both directions
    // are checked. `cacheControl` is compared only when this is true, so the empty strings of the
    // file cases are not an expectation.
    bool page;
    std::string cacheControl;
  };
  const std::vector<Case> cases = {
      {"GET", "/", true, "no-cache"},
      {"GET", "/contact", true, "no-cache"},
      {"POST", "/contact", true, "no-store"},
      {"GET", "/over-mij", true, "no-cache"},
      {"GET", "/static/css/style.css", false, ""},
      {"GET", "/static/missing.css", false, ""},
      {"GET", "/robots.txt", false, ""},
  };
  for (const auto& c : cases) {
    auto r = e2e::request(port_, c.method, c.target);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // The shared server is started without HSTS_MAX_AGE, so the header has to be absent here.
    // `HstsConfigured` covers the other side with its own server.
    EXPECT_FALSE(r.header("Strict-Transport-Security").has_value());
    EXPECT_EQ(r.header("Content-Security-Policy").has_value(), c.page);
    EXPECT_EQ(r.header("Cross-Origin-Opener-Policy").has_value(), c.page);
    if (c.page) {
      EXPECT_EQ(r.header("Cache-Control"), c.cacheControl);
    }
  }
}

TEST_F(RunningServer, CrawlersGetRobotsAndASitemapInsteadOfTheHomePage) {
  auto robots = e2e::request(port_, "GET", "/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.header("Content-Type"), "text/plain; charset=utf-8");
  // Position 0 means the body has to begin with this line; what follows it is left open.
  EXPECT_EQ(robots.body.rfind("User-agent: *\n", 0), 0u) << robots.body;
  auto sitemap = e2e::request(port_, "GET", "/sitemap.xml");
  EXPECT_EQ(sitemap.status, 200);
  EXPECT_EQ(sitemap.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_NE(sitemap.body.find("<loc>https://"), std::string::npos) << sitemap.body;
}

// The setting comes from the environment at start, so the shared server can't be used. The targets
// are a page, a static file and the health answer, and the value must be exactly "max-age=600",
// without further directives.
TEST(HstsConfigured, EveryAnswerAsksToStayOnHttps) {
  TempDir dir;
  copySite(dir);
  std::string why;
  auto server = ServerProcess::startListening(dir.path(), {{"HSTS_MAX_AGE", "600"}}, &why);
  ASSERT_NE(server, nullptr) << why;
  for (std::string target : {"/", "/static/css/style.css", "/health"}) {
    EXPECT_EQ(e2e::request(server->port(), "GET", target).header("Strict-Transport-Security"), "max-age=600")
        << target;
  }
}

// For each target the plain and the compressed answer are compared: the compressed one must be
// smaller and must unpack to the very same bytes.
TEST_F(RunningServer, TextGoesOutWithGzipToClientsThatTakeIt) {
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
  for (std::string target : {"/", "/over-mij", "/contact", "/static/css/style.css"}) {
    SCOPED_TRACE(target);
    auto plain = e2e::request(port_, "GET", target);
    auto compressed = e2e::request(port_, "GET", target, gzip);
    ASSERT_EQ(compressed.status, 200);
    EXPECT_FALSE(plain.header("Content-Encoding").has_value());
    // The uncompressed answer needs Vary as well. Without it a shared cache could store one form
    // and hand it to a client that asked for the other.
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
    EXPECT_EQ(compressed.header("Vary"), "Accept-Encoding");
    EXPECT_LT(compressed.body.size(), plain.body.size());
    EXPECT_EQ(testsupport::gunzip(compressed.body), plain.body);
    // HEAD has to go through the same choice of encoding as GET, so its length is that of the
    // compressed body and not of the plain one.
    auto head = e2e::request(port_, "HEAD", target, gzip);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(compressed.body.size()));
  }
  // A weight of q=0 means the client refuses gzip, so finding the word in the header is not enough
  // to compress. The answer must not carry any other encoding either, though br is on offer.
  auto refused = e2e::request(port_, "GET", "/", {{"Accept-Encoding", "gzip;q=0, br"}});
  EXPECT_FALSE(refused.header("Content-Encoding").has_value());
  auto posted = e2e::request(port_, "POST", "/contact", gzip);
  EXPECT_EQ(posted.header("Content-Encoding"), "gzip");
  EXPECT_EQ(posted.header("Cache-Control"), "no-store");
}

TEST_F(RunningServer, StaticFilesRevalidateByTheirTag) {
  // The first round asks for the plain file, the second for the gzip one; each must revalidate
  // with its own tag.
  for (const auto& headers :
       {std::vector<std::pair<std::string, std::string>>{},
        std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", "gzip"}}}) {
    auto first = e2e::request(port_, "GET", "/static/css/style.css", headers);
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(first.header("ETag").has_value());
    EXPECT_EQ(first.header("Cache-Control"), "no-cache");
    // Copying the round's headers keeps Accept-Encoding in the second request, so the tag is
    // offered for the same form it was given for. Without that the gzip round would send the gzip
    // tag while asking for the plain file.
    auto withTag = headers;
    withTag.emplace_back("If-None-Match", *first.header("ETag"));
    auto again = e2e::request(port_, "GET", "/static/css/style.css", withTag);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.header("ETag"), first.header("ETag"));
    EXPECT_TRUE(again.body.empty());
  }
  // The two forms are different bytes and so need different tags. With one shared tag, a client
  // holding one form could get a 304 for the other.
  EXPECT_NE(
      e2e::request(port_, "GET", "/static/css/style.css").header("ETag"),
      e2e::request(port_, "GET", "/static/css/style.css", {{"Accept-Encoding", "gzip"}}).header("ETag"));
}

// Files no visitor should be able to use against the server: a header the sniffer once read past, and a pipe.
TEST(StaticFilesThroughTheServer, AwkwardFilesGetAnAnswerAndTheServerStaysUp) {
  TempDir dir;
  copySite(dir);
  {
    // The inner block closes the stream, which puts the bytes in the file before the server
    // starts.
    std::ofstream probe(dir.path() / "static" / "probe", std::ios::binary);
    // The explicit count writes these 7 bytes and nothing more. The file has no extension to tell
    // its type, and the expected answer is the general application/octet-stream.
    probe.write("\x1a\x45\xdf\xa3\x42\x82\x01", 7);
  }
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. The request must come back with 403 instead of hanging.
  ASSERT_EQ(::mkfifo((dir.path() / "static" / "pipe").c_str(), 0644), 0);
  std::string why;
  auto server = ServerProcess::startListening(dir.path(), {}, &why);
  ASSERT_NE(server, nullptr) << why;
  auto probe = e2e::request(server->port(), "GET", "/static/probe");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(e2e::request(server->port(), "GET", "/static/pipe").status, 403);
  // A name of 300 characters is longer than the 255 bytes that common file systems allow, so
  // looking it up gives a different error from a file that is merely absent. The visitor must
  // still see a 404.
  EXPECT_EQ(e2e::request(server->port(), "GET", "/static/" + std::string(300, 'a')).status, 404);
  EXPECT_EQ(e2e::request(server->port(), "GET", "/health").status, 200);
}

TEST_F(RunningServer, OversizedHeaderGets431) {
  // The value is 1100 * 1024 = 1,126,400 bytes, a little over 1 MiB (1,048,576).
  std::string raw = "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  auto responses = e2e::parseResponses(e2e::exchange(port_, raw));
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.front().status, 431);
  // The server is still there for everyone else.
  EXPECT_EQ(e2e::request(port_, "GET", "/health").status, 200);
}

// One start that must fail. `prepare` fills the empty directory before the server runs, and
// `PrintTo` lets GoogleTest show the case by its name instead of dumping its bytes.
struct FailureCase {
  std::string name;
  std::function<void(const TempDir&)> prepare;
  std::map<std::string, std::string> env;  // "PORT" of "{port}" is replaced by a free port
  std::vector<std::string> logPrefixes;    // the log lines, in order, each starting with its text
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

// The server has to end by itself: no signal is sent, and an empty status means it was still
// running when the wait ended.
TEST_P(StartupFailure, LogsWhyAndExitsWithStatusOne) {
  const auto& c = GetParam();
  TempDir dir;
  c.prepare(dir);
  // The parameter is const, so the port is filled in on a copy. `env["PORT"]` would add an empty
  // entry if the case had none; each case below sets it.
  auto env = c.env;
  int port = e2e::freePort();
  if (env["PORT"] == "{port}") env["PORT"] = std::to_string(port);
  ServerProcess server(dir.path(), env);
  auto status = server.waitForExit();
  ASSERT_TRUE(status.has_value()) << "the server kept running";
  EXPECT_EQ(*status, 1);
  auto lines = server.logLines();
  // The count must match exactly. For a malformed setting this also proves that the start line was
  // not logged before the refusal. It also keeps the index into `logPrefixes` below within range.
  ASSERT_EQ(lines.size(), c.logPrefixes.size()) << server.stderrText();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A "{port}" in an expected text becomes the port chosen above. The braces are escaped because
    // a bare brace has its own meaning in a regular expression.
    std::string expected =
        std::regex_replace(c.logPrefixes[i], std::regex("\\{port\\}"), std::to_string(port));
    EXPECT_TRUE(isLogLine(lines[i], expected)) << lines[i] << "\nexpected to start with: " << expected;
  }
}

// The cases with a malformed setting copy the whole site, so that the setting is the only thing
// wrong. The last case gets further: its start line is logged and only then does listening fail,
// hence two prefixes. The names become part of the test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailureCase{"NoTemplateFiles",
                    [](const TempDir& d) { std::filesystem::create_directory(d.path() / "templates"); },
                    {{"PORT", "{port}"}},
                    {"Failed to parse templates: template: pattern matches no files: \"templates/*.html\""}},
        FailureCase{"NoTemplatesDirectory",
                    [](const TempDir&) {},
                    {{"PORT", "{port}"}},
                    {"Failed to parse templates: "}},
        FailureCase{"UnparsableTemplate",
                    [](const TempDir& d) {
                      d.write("templates/index.html", "<p>fine</p>");
                      // The `if` opens on the second line and the text ends there, which gives the
                      // "broken.html:2" in the expected message. The sound index.html beside it
                      // must not hide the error.
                      d.write("templates/broken.html", "line one\n{{if .Title}}never closed");
                    },
                    {{"PORT", "{port}"}},
                    {"Failed to parse templates: template: broken.html:2: unexpected EOF"}},
        FailureCase{"MalformedHstsMaxAge",
                    [](const TempDir& d) { copySite(d); },
                    {{"PORT", "{port}"}, {"HSTS_MAX_AGE", "1 year"}},
                    {"HSTS_MAX_AGE: \"1 year\" is not a number of seconds"}},
        FailureCase{"MalformedTrustedProxies",
                    [](const TempDir& d) { copySite(d); },
                    {{"PORT", "{port}"}, {"TRUSTED_PROXIES", "10.0.0.0/99"}},
                    {"TRUSTED_PROXIES: \"10.0.0.0/99\" is neither an IP address nor a CIDR range"}},
        FailureCase{"MalformedTelegramApiUrl",
                    [](const TempDir& d) { copySite(d); },
                    {{"PORT", "{port}"}, {"TELEGRAM_API_URL", "api.telegram.org"}},
                    {"TELEGRAM_API_URL: \"api.telegram.org\" is not an http or https address"}},
        FailureCase{"MalformedCooldownStore",
                    [](const TempDir& d) { copySite(d); },
                    {{"PORT", "{port}"}, {"COOLDOWN_STORE", "redis://x"}},
                    {"COOLDOWN_STORE: \"redis://x\" is not redis://[user:password@]host:port[/db]"}},
        FailureCase{"MalformedShutdownTimeout",
                    [](const TempDir& d) { copySite(d); },
                    {{"PORT", "{port}"}, {"SHUTDOWN_TIMEOUT", "10s"}},
                    {"SHUTDOWN_TIMEOUT: \"10s\" is not a whole number of seconds from 0 to 3600"}},
        FailureCase{"MalformedLogLevel",
                    [](const TempDir& d) { copySite(d); },
                    {{"PORT", "{port}"}, {"LOG_LEVEL", "verbose"}},
                    {"LOG_LEVEL: \"verbose\" is not one of debug, info, warn, error"}},
        FailureCase{"PortWithItsOwnColon",
                    [](const TempDir& d) { copySite(d); },
                    {{"PORT", "127.0.0.1:9000"}},
                    {"Server starting on :127.0.0.1:9000", "listen tcp: address :127.0.0.1:9000: "}}),
    [](const auto& testInfo) { return testInfo.param.name; });

// A set that parses but can't render a page is no reason to stop: it is logged with the place it fails, the
// start goes on, that page answers the plain 500 and everything else answers as usual.
TEST(StartWithAPageThatCantRender, LogsWhereAndServesTheRest) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> breakIt;
    std::string logPrefix;
    std::vector<std::string> failing;    // paths answered with the plain 500
    std::vector<std::string> answering;  // paths answered with 200
  };
  const std::vector<Case> cases = {
      {"FooterRemoved",
       [](const TempDir& d) { std::filesystem::remove(d.path() / "templates/footer.html"); },
       "Failed to parse templates: index.html:",
       {"/", "/over-mij", "/contact"},
       {"/health", "/robots.txt", "/sitemap.xml"}},
      {"AboutPageCallsWhatIsNotThere",
       [](const TempDir& d) {
         // This parses, because a call to an unknown template only fails when the page is
         // rendered. The call stands on the second line after two spaces, hence "2:3" in the
         // expected prefix. The other pages don't use this file and keep answering.
         d.write("templates/over-mij.html", "<p>{{.AboutName}}</p>\n  {{template \"nowhere\" .}}");
       },
       "Failed to parse templates: over-mij.html:2:3: ",
       {"/over-mij"},
       {"/", "/contact", "/health"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copySite(dir);
    // The damage is done before the start, so it is the start itself that meets it. When
    // footer.html is removed all three pages fail, while the paths that need no template still
    // answer.
    c.breakIt(dir);
    std::string why;
    auto server = ServerProcess::startListening(dir.path(), {}, &why);
    ASSERT_NE(server, nullptr) << why;
    for (const std::string& path : c.failing) {
      auto r = e2e::request(server->port(), "GET", path);
      EXPECT_EQ(r.status, 500) << path;
      EXPECT_EQ(r.body, "Internal Server Error\n") << path;
    }
    for (const std::string& path : c.answering)
      EXPECT_EQ(e2e::request(server->port(), "GET", path).status, 200) << path;
    auto lines = server->logLines();
    // At least two, because further lines such as the contact form's warning may follow. The order
    // of the first two is fixed: the page that can't render is reported before the start line.
    ASSERT_GE(lines.size(), 2u) << server->stderrText();
    EXPECT_TRUE(isLogLine(lines[0], c.logPrefix)) << lines[0];
    EXPECT_TRUE(isLogLine(lines[1], "Server starting on :" + std::to_string(server->port()))) << lines[1];
  }
}

// `first` holds the port until the end of the test, so `second` can't bind it. The second is
// constructed directly since it is meant to exit, not to listen. Its start line comes before the
// attempt to bind, which makes exactly two lines.
TEST(StartupFailurePortTaken, LogsStartLineThenTheBindError) {
  TempDir dir;
  copySite(dir);
  TempDir first_dir;
  copySite(first_dir);
  std::string why;
  auto first = ServerProcess::startListening(first_dir.path(), {}, &why);
  ASSERT_NE(first, nullptr) << why;
  int port = first->port();

  ServerProcess second(dir.path(), {{"PORT", std::to_string(port)}});
  auto status = second.waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto lines = second.logLines();
  ASSERT_EQ(lines.size(), 2u) << second.stderrText();
  EXPECT_TRUE(isLogLine(lines[0], "Server starting on :" + std::to_string(port))) << lines[0];
  EXPECT_NE(lines[1].find("address already in use"), std::string::npos) << lines[1];
}

// The harness waits for the server's own listener: a port another process took in the meantime (as another
// test's listener can, between the probe for a free port and the bind) is not taken for the server's.
TEST(StartupFailurePortTaken, AnotherProcessListeningThereIsNotTakenForTheServer) {
  TempDir dir;
  copySite(dir);
  // This socket belongs to the test and is not passed to the server, which therefore tries to bind
  // the same port and fails. A check that merely connected to the port would succeed here and
  // report the wrong listener.
  e2e::ListeningSocket other;
  ServerProcess server(dir.path(), {{"PORT", std::to_string(other.port())}});
  EXPECT_FALSE(server.waitUntilListening(other.port()));
  EXPECT_NE(server.stderrText().find("address already in use"), std::string::npos) << server.stderrText();
}

TEST(OrderlyStop, SigtermEndsWithStatusZero) {
  TempDir dir;
  copySite(dir);
  std::string why;
  auto server = ServerProcess::startListening(dir.path(), {}, &why);
  ASSERT_NE(server, nullptr) << why;
  EXPECT_EQ(e2e::request(server->port(), "GET", "/health").status, 200);
  server->signal(SIGTERM);
  auto status = server->waitForExit(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server->stderrText();
  // The stop's first line and its last.
  auto lines = server->logLines();
  // Guards the index below: with fewer than two lines, `lines.size() - 2` would wrap round to a
  // huge unsigned number.
  ASSERT_GE(lines.size(), 2u) << server->stderrText();
  EXPECT_TRUE(isLogLine(lines[lines.size() - 2], "Server stopping")) << server->stderrText();
  EXPECT_TRUE(isLogLine(lines.back(), "Server stopped")) << server->stderrText();
}

// A set-up that loses every message says so once at start, after the start line; the server still serves.
TEST(StartupWarnings, NameEachSlipOnceTheServerListens) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // after the start line
  };
  // The third case has three slips at once and expects a line for each, in this order. The last
  // has none and expects silence, which shows that the warnings don't appear for a working set-up.
  const std::vector<Case> cases = {
      {"no chat", {}, {"contact form: no chat configured, submissions are accepted and not sent"}},
      {"token alone",
       {{"TELEGRAM_BOT_TOKEN", "123:abc"}},
       {"contact form: no chat configured (TELEGRAM_CHAT_ID is not set), submissions are accepted and not "
        "sent"}},
      {"token with a newline, domain with a scheme, everyone trusted",
       {{"TELEGRAM_BOT_TOKEN", "123:abc\n"},
        {"TELEGRAM_CHAT_ID", "-100"},
        {"DOMAIN", "https://example.nl/"},
        {"TRUSTED_PROXIES", "0.0.0.0/0"}},
       {"DOMAIN: \"https://example.nl/\" holds a scheme",
        "TRUSTED_PROXIES: \"0.0.0.0/0\" trusts every address",
        "contact form: TELEGRAM_BOT_TOKEN holds a character that can't go into a request address"}},
      {"sound set-up", {{"TELEGRAM_BOT_TOKEN", "123:abc"}, {"TELEGRAM_CHAT_ID", "-100"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copySite(dir);
    std::string why;
    auto server = ServerProcess::startListening(dir.path(), c.env, &why);
    ASSERT_NE(server, nullptr) << why;
    EXPECT_EQ(e2e::request(server->port(), "GET", "/health").status, 200);
    auto lines = server->logLines();
    // The exact count makes an extra or repeated warning fail too: three slips give 1 + 3 = 4
    // lines, the sound set-up just the start line.
    ASSERT_EQ(lines.size(), 1 + c.lines.size()) << server->stderrText();
    EXPECT_TRUE(isLogLine(lines[0], "Server starting on :")) << lines[0];
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(isLogLine(lines[1 + i], c.lines[i])) << lines[1 + i];
  }
}

}  // namespace
