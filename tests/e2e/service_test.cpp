// Operating the binary: systemd's readiness notices, serving on a socket passed the way systemd passes one
// (and on the plain and HTTPS sockets by their names), a restart that refuses no connection, and reloading
// the templates on SIGHUP.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support.hpp"
#include "support/loopback.hpp"
#include "web/server/tls_support.hpp"

namespace {

using e2e::ServerProcess;
using e2e::TempDir;
using namespace std::chrono_literals;

// Gives the server its own copy of the site, as it looks for its files relative to the directory
// it is started in. These copy calls throw on failure, so a missing source directory ends the test
// before any server starts.
void copySite(const TempDir& dir) {
  namespace fs = std::filesystem;
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  fs::copy(e2e::sourceDir() / "static", dir.path() / "static", fs::copy_options::recursive);
}

// Polls up to 500 times with 10 ms between, about 5 seconds, because the line is written by
// another process at its own pace. Each round counts afresh over the whole log, and counts lines,
// so a text found twice in one line counts once.
bool logged(const ServerProcess& server, const std::string& text, int times = 1) {
  for (int i = 0; i < 500; ++i) {
    int n = 0;
    for (const auto& line : server.logLines())
      if (line.find(text) != std::string::npos) ++n;
    if (n >= times) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Systemd, ReadyOnceListeningAndStoppingAtTheStop) {
  TempDir dir;
  copySite(dir);
  e2e::NotifySocket notices;
  std::string why;
  auto server = ServerProcess::startListening(dir.path(), {{"NOTIFY_SOCKET", notices.path()}}, &why);
  ASSERT_NE(server, nullptr) << why;
  EXPECT_EQ(notices.next(), "READY=1");
  server->signal(SIGTERM);
  EXPECT_EQ(notices.next(), "STOPPING=1");
  auto status = server->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server->stderrText();
}

TEST(Systemd, ServesOnThePassedSocketInsteadOfBindingPort) {
  TempDir dir;
  copySite(dir);
  e2e::ListeningSocket socket;
  e2e::NotifySocket notices;
  // PORT names a free port that the passed socket must override; nothing may be listening there
  // later.
  int unused = e2e::freePort();
  ServerProcess server(dir.path(), {{"PORT", std::to_string(unused)}, {"NOTIFY_SOCKET", notices.path()}},
                       socket.fd());
  ASSERT_EQ(notices.next(), "READY=1") << server.stderrText();
  EXPECT_EQ(e2e::request(socket.port(), "GET", "/health").status, 200);
  EXPECT_TRUE(testsupport::RawClient(static_cast<std::uint16_t>(socket.port()), true).connected());
  EXPECT_FALSE(server.listensOn(unused));
  auto lines = server.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("Server starting on :" + std::to_string(socket.port())), std::string::npos)
      << lines.front();
}

// Both sockets of the units in deploy/, passed by their names (here the HTTPS one first, as systemd may order
// them): the plain one redirects to HTTPS and the HTTPS one serves the site, and neither port is bound by
// the server itself.
TEST(Systemd, ServesThePlainAndHttpsSocketsByTheirNames) {
  tlstest::TestPki pki;
  const tlstest::CertificateFiles files = pki.issue("localhost");
  TempDir dir;
  copySite(dir);
  e2e::ListeningSocket plain;
  e2e::ListeningSocket https;
  e2e::NotifySocket notices;
  ServerProcess server(dir.path(),
                       {{"PORT", std::to_string(plain.port())},
                        {"HTTPS_PORT", std::to_string(https.port())},
                        {"TLS_CERT_FILE", files.certificate.string()},
                        {"TLS_KEY_FILE", files.key.string()},
                        {"DOMAIN", "site.example"},
                        {"NOTIFY_SOCKET", notices.path()}},
                       std::vector<e2e::PassedSocket>{{https.fd(), "https"}, {plain.fd(), "http"}});
  ASSERT_EQ(notices.next(), "READY=1") << server.stderrText();
  auto lines = server.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("Server starting on :" + std::to_string(plain.port()) +
                               ", HTTPS on :" + std::to_string(https.port())),
            std::string::npos)
      << lines.front();

  const e2e::HttpResponse redirect = e2e::request(plain.port(), "GET", "/contact?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"),
            "https://site.example:" + std::to_string(https.port()) + "/contact?x=1");
  EXPECT_EQ(e2e::request(plain.port(), "GET", "/health").status, 200);

  tlstest::TlsClient client(static_cast<std::uint16_t>(https.port()), pki.caFile());
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send("GET /contact HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<form"), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(), 0) << server.stderrText();
}

// A socket named https is only served with a certificate: without one the start stops and says why.
TEST(Systemd, ASocketNamedHttpsWithoutACertificateStopsTheStart) {
  TempDir dir;
  copySite(dir);
  e2e::ListeningSocket plain;
  e2e::ListeningSocket https;
  ServerProcess server(dir.path(), {{"PORT", std::to_string(plain.port())}},
                       std::vector<e2e::PassedSocket>{{plain.fd(), "http"}, {https.fd(), "https"}});
  EXPECT_EQ(server.waitForExit(), 1);
  EXPECT_NE(server.stderrText().find("systemd socket activation: a socket named https was passed, but "),
            std::string::npos)
      << server.stderrText();
}

// The socket outlives the server, as systemd's does across `systemctl restart`: a client that comes while no
// server runs waits in its backlog and is answered by the next one.
TEST(Systemd, RestartOnAPassedSocketRefusesNoConnection) {
  TempDir dir;
  copySite(dir);
  e2e::ListeningSocket socket;
  e2e::NotifySocket notices;
  const std::map<std::string, std::string> env = {{"NOTIFY_SOCKET", notices.path()},
                                                  {"SHUTDOWN_TIMEOUT", "1"}};
  auto first = std::make_unique<ServerProcess>(dir.path(), env, socket.fd());
  ASSERT_EQ(notices.next(), "READY=1") << first->stderrText();

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::atomic<bool> visitorEnded{false};
  std::thread visitor([&] {
    // Bounded: a request at a time until the second server has answered for a while.
    for (int i = 0; i < 5000 && !done.load(); ++i) {
      auto r = e2e::request(socket.port(), "GET", "/health");
      (r.status == 200 ? answered : failed).fetch_add(1);
    }
    visitorEnded = true;
  });
  // Waits until `count` answers have come, the visitor has stopped, or a generous time is up.
  auto waitForAnswers = [&](int count) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (answered.load() < count && !visitorEnded.load() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(1ms);
  };
  waitForAnswers(20);
  first->signal(SIGTERM);
  EXPECT_EQ(notices.next(), "STOPPING=1");
  auto status = first->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  int beforeSecond = answered.load();

  // A client that comes while no server runs.
  testsupport::RawClient waiting(static_cast<std::uint16_t>(socket.port()));
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));

  ServerProcess second(dir.path(), env, socket.fd());
  ASSERT_EQ(notices.next(), "READY=1") << second.stderrText();
  auto answer = waiting.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  waitForAnswers(beforeSecond + 20);
  EXPECT_GE(answered.load(), beforeSecond + 20) << "the second server stopped answering";
  done = true;
  visitor.join();
  EXPECT_EQ(failed.load(), 0) << answered.load() << " answered";
}

// The line (from 1) of `file` that first holds `needle`, or 0.
int lineOf(const std::filesystem::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(needle) != std::string::npos) return n;
  return 0;
}

TEST(Reload, SighupServesTheNewTemplatesAndKeepsTheOldWhenTheNewDontParse) {
  TempDir dir;
  copySite(dir);  // every page of the site has its template, as a set must for a reload to take it
  dir.write("templates/index.html", "<p>first</p>");
  e2e::NotifySocket notices;
  std::string why;
  auto server = ServerProcess::startListening(dir.path(), {{"NOTIFY_SOCKET", notices.path()}}, &why);
  ASSERT_NE(server, nullptr) << why;
  ASSERT_EQ(notices.next(), "READY=1");
  EXPECT_EQ(e2e::request(server->port(), "GET", "/").body, "<p>first</p>");

  dir.write("templates/index.html", "<p>second</p>");
  server->signal(SIGHUP);
  EXPECT_EQ(notices.next(), "RELOADING=1");
  EXPECT_EQ(notices.next(), "READY=1");
  ASSERT_TRUE(logged(*server, "Templates reloaded")) << server->stderrText();
  EXPECT_EQ(e2e::request(server->port(), "GET", "/").body, "<p>second</p>");

  dir.write("templates/broken.html", "{{if .Title}}never closed");
  server->signal(SIGHUP);
  ASSERT_TRUE(logged(*server, "Failed to parse templates: template: broken.html:")) << server->stderrText();
  EXPECT_EQ(e2e::request(server->port(), "GET", "/").body, "<p>second</p>");
  EXPECT_EQ(server->waitForExit(0ms), std::nullopt) << "a failed reload ended the server";
}

// A set that parses but can't render a page (here: a fragment every page calls is gone) is refused like one
// that doesn't parse, with the place it fails, and the pages go on with the old set.
TEST(Reload, ASetThatParsesButCantRenderAPageKeepsTheOldAndSaysWhere) {
  TempDir dir;
  copySite(dir);
  e2e::NotifySocket notices;
  std::string why;
  auto server = ServerProcess::startListening(dir.path(), {{"NOTIFY_SOCKET", notices.path()}}, &why);
  ASSERT_NE(server, nullptr) << why;
  ASSERT_EQ(notices.next(), "READY=1");
  const e2e::HttpResponse before = e2e::request(server->port(), "GET", "/");
  ASSERT_EQ(before.status, 200);

  const int line = lineOf(dir.path() / "templates/index.html", "{{template \"footer\"");
  ASSERT_NE(line, 0);
  std::filesystem::remove(dir.path() / "templates/footer.html");
  server->signal(SIGHUP);
  EXPECT_EQ(notices.next(), "RELOADING=1");
  EXPECT_EQ(notices.next(), "READY=1");
  ASSERT_TRUE(logged(*server, "Failed to parse templates: index.html:" + std::to_string(line) + ":1: "))
      << server->stderrText();
  // The reload's one line is the failure: nothing says the new set was taken.
  for (const auto& logLine : server->logLines())
    EXPECT_EQ(logLine.find("Templates reloaded"), std::string::npos) << logLine;
  for (const char* path : {"/", "/over-mij", "/contact"}) {
    const e2e::HttpResponse page = e2e::request(server->port(), "GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find("</footer>"), std::string::npos) << path;
  }
  EXPECT_EQ(e2e::request(server->port(), "GET", "/").body, before.body);
}

}  // namespace
