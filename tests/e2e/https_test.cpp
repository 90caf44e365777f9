// The server binary with HTTPS on: every route over TLS as over plain HTTP, the plain port's redirects and
// what it keeps, HSTS on HTTPS answers alone, the settings that stop the start, and a certificate changed
// while the server runs. The certificates are made at test time by a CA of the test's own.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "certificates.hpp"
#include "support.hpp"
#include "web/server/tls_support.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::ServerProcess;
using e2e::TempDir;

constexpr const char* kDomain = "site.example";

void copySite(const TempDir& dir) {
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  fs::copy(e2e::sourceDir() / "static", dir.path() / "static", fs::copy_options::recursive);
}

// The log lines whose message (after the time stamp) starts with `prefix`.
std::vector<std::string> logLinesStartingWith(const ServerProcess& server, const std::string& prefix) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> found;
  for (const std::string& line : server.logLines())
    if (std::regex_search(line, stamp) && line.substr(20).rfind(prefix, 0) == 0)
      found.push_back(line.substr(20));
  return found;
}

// True once a line starting with `prefix` has been logged, within `limit`.
bool waitForLogLine(const ServerProcess& server, const std::string& prefix, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!logLinesStartingWith(server, prefix).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A server with HTTPS on, serving the certificate files `cert.pem` and `key.pem` of its working folder.
struct HttpsServer {
  std::unique_ptr<ServerProcess> process;
  int httpsPort = 0;
  fs::path certificate;
  fs::path key;
};

HttpsServer startHttps(const TempDir& dir, const tlstest::CertificateFiles& files,
                       std::map<std::string, std::string> env, std::string* why) {
  HttpsServer server;
  server.certificate = dir.path() / "cert.pem";
  server.key = dir.path() / "key.pem";
  fs::copy_file(files.certificate, server.certificate, fs::copy_options::overwrite_existing);
  fs::copy_file(files.key, server.key, fs::copy_options::overwrite_existing);
  server.httpsPort = e2e::freePort();
  env["TLS_CERT_FILE"] = server.certificate.string();
  env["TLS_KEY_FILE"] = server.key.string();
  env["HTTPS_PORT"] = std::to_string(server.httpsPort);
  env["DOMAIN"] = kDomain;
  server.process = ServerProcess::startListening(dir.path(), env, why);
  if (server.process && !server.process->waitUntilListening(server.httpsPort)) {
    if (why) *why = server.process->stderrText();
    server.process.reset();
  }
  return server;
}

// One request over TLS on its own connection ("Connection: close" added); nothing when no whole answer came.
std::optional<testsupport::Answer> tlsRequest(int port, const fs::path& ca, const std::string& method,
                                              const std::string& target, const std::string& fields = "",
                                              const std::string& body = "") {
  tlstest::TlsClient client(static_cast<std::uint16_t>(port), ca);
  if (!client.connected()) return std::nullopt;
  client.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + fields +
              "\r\n" + body);
  return client.read(method == "HEAD");
}

// A command's standard output (the command's own errors go to the test's standard error).
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// One HTTPS server and, to compare with, one serving the same site over plain HTTP only.
class HttpsSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tlstest::TestPki();
    dir_ = new TempDir();
    copySite(*dir_);
    std::string why;
    https_ = new HttpsServer(startHttps(*dir_, pki_->issue("localhost"), {{"HSTS_MAX_AGE", "600"}}, &why));
    ASSERT_NE(https_->process, nullptr) << why;
    // A folder of its own: a server's standard error goes to a file in its working folder.
    plainDir_ = new TempDir();
    copySite(*plainDir_);
    // With the same times of change, so that the files' entity tags are the same.
    for (const auto& entry : fs::recursive_directory_iterator(plainDir_->path()))
      fs::last_write_time(entry.path(),
                          fs::last_write_time(dir_->path() / fs::relative(entry.path(), plainDir_->path())));
    plain_ =
        ServerProcess::startListening(plainDir_->path(), {{"HSTS_MAX_AGE", "600"}, {"DOMAIN", kDomain}}, &why)
            .release();
    ASSERT_NE(plain_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete plainDir_;
    delete https_;
    delete dir_;
    delete pki_;
  }
  static int httpsPort() { return https_->httpsPort; }
  static int redirectingPort() { return https_->process->port(); }
  static const fs::path& ca() { return pki_->caFile(); }

  static inline tlstest::TestPki* pki_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline TempDir* plainDir_ = nullptr;
  static inline HttpsServer* https_ = nullptr;
  static inline ServerProcess* plain_ = nullptr;
};

TEST_F(HttpsSite, LogsBothPortsInTheStartLine) {
  EXPECT_EQ(logLinesStartingWith(*https_->process, "Server starting on ").front(),
            "Server starting on :" + std::to_string(redirectingPort()) +
                ", HTTPS on :" + std::to_string(httpsPort()));
}

// Each route answers over TLS exactly as the plain-HTTP-only server answers it.
TEST_F(HttpsSite, EveryRouteAnswersOverTlsAsOverPlainHttp) {
  struct Case {
    std::string method;
    std::string target;
    std::string fields;
    std::string body;
  };
  const std::string form = "name=Ann&email=ann%40example.org&message=Hallo";
  const std::string formFields =
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
      "\r\n";
  const std::vector<Case> cases = {
      {"GET", "/", "", ""},
      {"GET", "/contact", "", ""},
      {"GET", "/over-mij", "", ""},
      {"GET", "/privacy", "", ""},
      {"GET", "/no-such-page?x=1", "", ""},
      {"HEAD", "/", "", ""},
      {"GET", "/health", "", ""},
      {"POST", "/health", "", ""},
      {"GET", "/robots.txt", "", ""},
      {"GET", "/sitemap.xml", "", ""},
      {"GET", "/static/css/style.css", "", ""},
      {"GET", "/static/", "", ""},
      {"GET", "/static/css/style.css", "Range: bytes=0-9\r\n", ""},
      {"GET", "/static", "", ""},
      {"GET", "/a/../health", "", ""},
      {"POST", "/contact", formFields, form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto overTls = tlsRequest(httpsPort(), ca(), c.method, c.target, c.fields, c.body);
    ASSERT_TRUE(overTls);
    testsupport::RawClient client(static_cast<std::uint16_t>(plain_->port()));
    ASSERT_TRUE(client.connected());
    client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                c.fields + "\r\n" + c.body);
    auto overTcp = client.read(c.method == "HEAD");
    ASSERT_TRUE(overTcp);
    EXPECT_EQ(overTls->status, overTcp->status);
    EXPECT_EQ(overTls->body, overTcp->body);
    for (const char* field :
         {"content-type", "location", "content-range", "etag", "cache-control", "content-security-policy"})
      EXPECT_EQ(overTls->field(field), overTcp->field(field)) << field;
  }
}

// Standard clients: curl, and Python's ssl, trusting the test CA and checking the name.
TEST_F(HttpsSite, CurlAndPythonTalkToIt) {
  const std::string url = "https://localhost:" + std::to_string(httpsPort()) + "/health";
  // HTTP/2 by ALPN where the client offers it, HTTP/1.1 where it asks for that alone.
  EXPECT_EQ(
      run("curl -sS --cacert '" + ca().string() + "' -o /dev/null -w '%{http_code} %{http_version}' " + url),
      "200 2");
  EXPECT_EQ(run("curl -sS --http1.1 --cacert '" + ca().string() +
                "' -o /dev/null -w '%{http_code} %{http_version}' " + url),
            "200 1.1");
  const std::string python =
      "/usr/bin/python3 -c \"import ssl, sys, urllib.request; "
      "c = ssl.create_default_context(cafile=sys.argv[1]); "
      "r = urllib.request.urlopen(sys.argv[2], context=c, timeout=10); "
      "print(r.status, r.read().decode())\" '" +
      ca().string() + "' " + url;
  EXPECT_EQ(run(python), "200 {\"status\":\"healthy\",\"service\":\"tarnwickholt\"}\n");
}

// The plain port with HTTPS on: /health and the ACME challenges' folder stay; everything else goes to the
// same path and query on https://DOMAIN, whatever Host the request names.
TEST_F(HttpsSite, PlainPortRedirectsToTheDomainOverHttps) {
  struct Case {
    std::string request;  // the request line and fields, without the line ending of the last one
    int status;
    std::string location;  // after "https://site.example:<HTTPS_PORT>"; "" for none
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: localhost", 301, "/"},
      {"GET /contact?x=1&y=%20z HTTP/1.1\r\nHost: localhost", 301, "/contact?x=1&y=%20z"},
      {"HEAD /over-mij HTTP/1.1\r\nHost: localhost", 301, "/over-mij"},
      {"GET /static/css/style.css HTTP/1.1\r\nHost: localhost", 301, "/static/css/style.css"},
      {"GET /sitemap.xml HTTP/1.1\r\nHost: localhost", 301, "/sitemap.xml"},
      {"GET /a%2Fb/%C3%A9 HTTP/1.1\r\nHost: localhost", 301, "/a%2Fb/%C3%A9"},
      {"GET /.well-known/other HTTP/1.1\r\nHost: localhost", 301, "/.well-known/other"},
      {"POST /contact HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0", 308, "/contact"},
      {"PUT /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0", 308, "/x"},
      {"DELETE /x?y HTTP/1.1\r\nHost: localhost", 308, "/x?y"},
      {"OPTIONS / HTTP/1.1\r\nHost: localhost", 308, "/"},
      {"get / HTTP/1.1\r\nHost: localhost", 308, "/"},
      // The Host never makes the address: not another site's, not a port, not an absent one.
      {"GET /contact HTTP/1.1\r\nHost: evil.example", 301, "/contact"},
      {"GET /contact HTTP/1.1\r\nHost: x:1", 301, "/contact"},
      {"GET /contact HTTP/1.1\r\nHost: evil.example:443", 301, "/contact"},
      {"GET /contact HTTP/1.0", 301, "/contact"},
      {"GET http://evil.example/contact?q HTTP/1.1\r\nHost: evil.example", 301, "/contact?q"},
      {"GET /health HTTP/1.1\r\nHost: localhost", 200, ""},
      {"POST /health?x=1 HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0", 200, ""},
      {"GET /.well-known/acme-challenge/token-1 HTTP/1.1\r\nHost: localhost", 404, ""},
  };
  const std::string origin = std::string("https://") + kDomain + ":" + std::to_string(httpsPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string raw = c.request + "\r\nConnection: close\r\n\r\n";
    const bool head = c.request.starts_with("HEAD");
    auto responses = e2e::parseResponses(e2e::exchange(redirectingPort(), raw), {head});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, c.status);
    if (c.location.empty()) {
      EXPECT_FALSE(responses[0].header("Location"));
    } else {
      EXPECT_EQ(responses[0].header("Location"), origin + c.location);
    }
    EXPECT_EQ(responses[0].header("X-Content-Type-Options"), "nosniff");
  }
}

// Strict-Transport-Security on every HTTPS answer, and on no plain one: the plain port serves the health
// probe and the challenges, and a browser ignores the field there anyway.
TEST_F(HttpsSite, HstsOnHttpsAnswersOnly) {
  for (const char* target : {"/", "/health", "/static/css/style.css", "/robots.txt", "/no-such-page"}) {
    SCOPED_TRACE(target);
    auto answer = tlsRequest(httpsPort(), ca(), "GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->field("strict-transport-security"), "max-age=600");
    auto plain = e2e::request(redirectingPort(), "GET", target);
    EXPECT_NE(plain.status, 0);
    EXPECT_FALSE(plain.header("Strict-Transport-Security")) << plain.status;
  }
  EXPECT_FALSE(e2e::request(redirectingPort(), "GET", "/.well-known/acme-challenge/x")
                   .header("Strict-Transport-Security"));
}

// The start stops with status 1 and one line naming the variable and the cause.
struct TlsFailureCase {
  std::string name;
  // The variables, given the test's CA and a folder for files.
  std::function<std::map<std::string, std::string>(tlstest::TestPki&, const TempDir&)> env;
  std::string prefix;    // the line starts with this
  std::string contains;  // and holds this
  friend void PrintTo(const TlsFailureCase& c, std::ostream* os) { *os << c.name; }
};

class HttpsStartupFailure : public ::testing::TestWithParam<TlsFailureCase> {};

TEST_P(HttpsStartupFailure, NamesTheVariableAndExitsWithStatusOne) {
  const auto& c = GetParam();
  tlstest::TestPki pki;
  TempDir dir;
  copySite(dir);
  auto env = c.env(pki, dir);
  env["PORT"] = std::to_string(e2e::freePort());
  if (!env.contains("HTTPS_PORT")) env["HTTPS_PORT"] = std::to_string(e2e::freePort());
  ServerProcess server(dir.path(), env);
  auto status = server.waitForExit();
  ASSERT_TRUE(status.has_value()) << "the server kept running";
  EXPECT_EQ(*status, 1);
  auto lines = server.logLines();
  ASSERT_EQ(lines.size(), 1u) << server.stderrText();
  const std::string message = lines[0].size() > 20 ? lines[0].substr(20) : lines[0];
  EXPECT_TRUE(message.starts_with(c.prefix)) << message;
  EXPECT_NE(message.find(c.contains), std::string::npos) << message;
}

using Env = std::map<std::string, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsStartupFailure,
    ::testing::Values(
        TlsFailureCase{"CertificateWithoutKey",
                       [](tlstest::TestPki& pki, const TempDir&) {
                         return Env{{"TLS_CERT_FILE", pki.issue("localhost").certificate.string()}};
                       },
                       "TLS_KEY_FILE: not set, but TLS_CERT_FILE is", "HTTPS needs both"},
        TlsFailureCase{"KeyWithoutCertificate",
                       [](tlstest::TestPki& pki, const TempDir&) {
                         return Env{{"TLS_KEY_FILE", pki.issue("localhost").key.string()}};
                       },
                       "TLS_CERT_FILE: not set, but TLS_KEY_FILE is", "HTTPS needs both"},
        TlsFailureCase{"MissingCertificateFile",
                       [](tlstest::TestPki& pki, const TempDir& dir) {
                         return Env{{"TLS_CERT_FILE", (dir.path() / "none.pem").string()},
                                    {"TLS_KEY_FILE", pki.issue("localhost").key.string()}};
                       },
                       "TLS_CERT_FILE: can't read ", "none.pem: No such file or directory"},
        TlsFailureCase{"MissingKeyFile",
                       [](tlstest::TestPki& pki, const TempDir& dir) {
                         return Env{{"TLS_CERT_FILE", pki.issue("localhost").certificate.string()},
                                    {"TLS_KEY_FILE", (dir.path() / "none.key").string()}};
                       },
                       "TLS_KEY_FILE: can't read ", "none.key: No such file or directory"},
        TlsFailureCase{"NotACertificate",
                       [](tlstest::TestPki& pki, const TempDir&) {
                         return Env{{"TLS_CERT_FILE", pki.write("junk.pem", "not a certificate\n").string()},
                                    {"TLS_KEY_FILE", pki.issue("localhost").key.string()}};
                       },
                       "TLS_CERT_FILE: ", "holds no PEM certificate"},
        TlsFailureCase{"KeyOfAnotherCertificate",
                       [](tlstest::TestPki& pki, const TempDir&) {
                         return Env{{"TLS_CERT_FILE", pki.issue("localhost").certificate.string()},
                                    {"TLS_KEY_FILE", pki.issue("other").key.string()}};
                       },
                       "TLS_KEY_FILE: the key in ", "doesn't match the certificate"},
        TlsFailureCase{
            "ExpiredCertificate",
            [](tlstest::TestPki& pki, const TempDir&) {
              auto files = pki.issue("localhost", tlstest::KeyKind::EcdsaP256, std::chrono::hours(-48),
                                     std::chrono::hours(-24));
              return Env{{"TLS_CERT_FILE", files.certificate.string()}, {"TLS_KEY_FILE", files.key.string()}};
            },
            "TLS_CERT_FILE: the certificate in ", "has expired"},
        TlsFailureCase{"MalformedHttpsPort",
                       [](tlstest::TestPki& pki, const TempDir&) {
                         auto files = pki.issue("localhost");
                         return Env{{"TLS_CERT_FILE", files.certificate.string()},
                                    {"TLS_KEY_FILE", files.key.string()},
                                    {"HTTPS_PORT", ":443"}};
                       },
                       "HTTPS_PORT: \":443\" is not a port number from 1 to 65535", ""}),
    [](const ::testing::TestParamInfo<TlsFailureCase>& param) { return param.param.name; });

// Long enough for the change to be seen by the poll however the turns fall, on a slow machine.
constexpr std::chrono::seconds kReloadPatience = 2 * kCertificatePollInterval + std::chrono::seconds(10);

// The common name of the certificate a new connection gets; "" when the handshake failed.
std::string servedName(int port, const fs::path& ca) {
  tlstest::TlsClient client(static_cast<std::uint16_t>(port), ca);
  return client.connected() ? client.peerName() : std::string();
}

// A renewal replaces the files (renamed over the old ones, as ACME clients do): new connections get the new
// certificate within the poll's interval; one open all along keeps working with the old one.
TEST(HttpsCertificateChange, ANewPairOnDiskIsTakenWhileOpenConnectionsKeepTheirs) {
  tlstest::TestPki pki;
  TempDir dir;
  copySite(dir);
  std::string why;
  HttpsServer server = startHttps(dir, pki.issue("first"), {}, &why);
  ASSERT_NE(server.process, nullptr) << why;

  tlstest::TlsClient open(static_cast<std::uint16_t>(server.httpsPort), pki.caFile());
  ASSERT_TRUE(open.connected()) << open.error();
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(open.send(request));
  auto before = open.read();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(open.peerName(), "first");

  auto second = pki.issue("second");
  fs::rename(second.key, server.key);
  fs::rename(second.certificate, server.certificate);

  std::string name;
  auto deadline = std::chrono::steady_clock::now() + kReloadPatience;
  while ((name = servedName(server.httpsPort, pki.caFile())) != "second" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(name, "second") << server.process->stderrText();
  EXPECT_FALSE(logLinesStartingWith(*server.process, "Certificate reloaded").empty());

  ASSERT_TRUE(open.send(request));
  auto after = open.read();
  ASSERT_TRUE(after) << "the connection open during the change";
  EXPECT_EQ(after->status, 200);
}

// SIGHUP loads the pair again even when the files look unchanged; a pair that fails is logged, the old one
// stays, and the poll doesn't try (and log) the same refused pair again and again.
TEST(HttpsCertificateChange, SighupLoadsThePairAgainAndABadPairKeepsTheOld) {
  tlstest::TestPki pki;
  TempDir dir;
  copySite(dir);
  std::string why;
  HttpsServer server = startHttps(dir, pki.issue("first"), {}, &why);
  ASSERT_NE(server.process, nullptr) << why;

  server.process->signal(SIGHUP);
  EXPECT_TRUE(waitForLogLine(*server.process, "Certificate reloaded", std::chrono::seconds(10)))
      << server.process->stderrText();
  EXPECT_TRUE(waitForLogLine(*server.process, "Templates reloaded", std::chrono::seconds(10)));

  fs::copy_file(pki.issue("other").key, server.key, fs::copy_options::overwrite_existing);
  server.process->signal(SIGHUP);
  const std::string failure = "Failed to load certificate: TLS_KEY_FILE: the key in " + server.key.string() +
                              " doesn't match the certificate in " + server.certificate.string();
  EXPECT_TRUE(waitForLogLine(*server.process, failure, std::chrono::seconds(10)))
      << server.process->stderrText();
  EXPECT_EQ(servedName(server.httpsPort, pki.caFile()), "first");

  std::this_thread::sleep_for(2 * kCertificatePollInterval + std::chrono::seconds(1));
  EXPECT_LE(logLinesStartingWith(*server.process, "Failed to load certificate: ").size(), 2u)
      << "one for the signal, at most one more for the poll that may have come first";
  EXPECT_EQ(servedName(server.httpsPort, pki.caFile()), "first");
  EXPECT_EQ(
      tlsRequest(server.httpsPort, pki.caFile(), "GET", "/health").value_or(testsupport::Answer{}).status,
      200);
}

}  // namespace
