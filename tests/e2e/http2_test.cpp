// The binary's site over HTTP/2 as curl and nghttp speak it: h2 by ALPN on the HTTPS port, h2c with prior
// knowledge on the plain port. Every route answers each of them as it answers HTTP/1.1 on the same port:
// the same status, the same fields (all but Date) and the same body.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "contact/fake_bot_api.hpp"
#include "support.hpp"
#include "web/server/tls_support.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::ServerProcess;
using e2e::TempDir;

constexpr const char* kDomain = "site.example";
constexpr const char* kThankYou = "Bedankt voor uw bericht!";
constexpr const char* kCooldown = "U hebt recent al een bericht verstuurd.";
// Every client run is cut off after this; a healthy one takes a fraction of a second.
constexpr int kClientSeconds = 20;

enum class Client { CurlHttp1, CurlHttp2, Nghttp };

std::string clientName(Client client) {
  switch (client) {
    case Client::CurlHttp1:
      return "curl --http1.1";
    case Client::CurlHttp2:
      return "curl --http2";
    case Client::Nghttp:
      return "nghttp";
  }
  return "";
}

struct Case {
  std::string name;
  int status = 0;  // what the HTTP/1.1 answer has
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool gzip = false;  // asks for gzip and compares the decoded body
};

struct Answer {
  int status = 0;
  std::string protocol;                       // "1.1" or "2"
  std::map<std::string, std::string> fields;  // names in lower case; repeated fields joined with ", "
  std::string body;
  std::string error;  // what went wrong running the client, if anything
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command` through the shell; its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

bool haveProgram(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

void addField(Answer& answer, std::string name, const std::string& value) {
  name = lower(std::move(name));
  auto [it, fresh] = answer.fields.emplace(name, value);
  if (!fresh) it->second += ", " + value;
}

// curl's -D file: the last head in it (after any 100 Continue).
void parseCurlHead(const std::string& text, Answer& answer) {
  std::size_t start = text.rfind("\r\n\r\nHTTP/", text.size() >= 4 ? text.size() - 4 : 0);
  std::istringstream head(start == std::string::npos ? text : text.substr(start + 4));
  std::string line;
  std::getline(head, line);
  std::istringstream statusLine(line);
  std::string version;
  statusLine >> version >> answer.status;
  for (; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    addField(answer, line.substr(0, colon), value);
  }
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// One request by `client` to `origin` ("https://localhost:PORT" or "http://127.0.0.1:PORT"); its files go in
// `scratch`.
Answer fetch(Client client, const std::string& origin, const Case& c, const fs::path& ca,
             const fs::path& scratch) {
  const fs::path head = scratch / "head";
  const fs::path body = scratch / "body";
  const fs::path sent = scratch / "sent";
  const fs::path har = scratch / "har.json";
  const fs::path errors = scratch / "errors";
  for (const fs::path& file : {head, body, har, errors}) fs::remove(file);
  std::ofstream(sent, std::ios::binary) << c.body;
  const bool h2c = origin.starts_with("http:");
  std::string command;
  if (client == Client::Nghttp) {
    command = "timeout " + std::to_string(kClientSeconds) + " nghttp --har=" + quoted(har.string());
    if (c.method == "POST") command += " -d " + quoted(sent.string());
    if (c.method != "GET" && c.method != "POST") command += " -H " + quoted(":method: " + c.method);
    command += " -H " + quoted(c.gzip ? "accept-encoding: gzip" : "accept-encoding: identity");
  } else {
    command = "curl -sS --path-as-is --max-time " + std::to_string(kClientSeconds) + " --cacert " +
              quoted(ca.string());
    command += client == Client::CurlHttp1 ? " --http1.1" : h2c ? " --http2-prior-knowledge" : " --http2";
    if (c.method == "HEAD") {
      command += " -I";
    } else if (c.method == "POST") {
      command += " --data-binary @" + quoted(sent.string());
    } else if (c.method != "GET") {
      command += " -X " + c.method;
    }
    command += c.gzip ? " --compressed -H 'Accept-Encoding: gzip'" : " -H 'Accept-Encoding: identity'";
    command += " -D " + quoted(head.string()) + " -w '%{http_version}'";
  }
  for (const auto& [name, value] : c.fields) command += " -H " + quoted(name + ": " + value);
  command += " " + quoted(origin + c.target);
  // nghttp writes the body to its standard output; curl writes it to a file and the protocol there.
  if (client == Client::Nghttp) {
    command += " > " + quoted(body.string());
  } else {
    command += " -o " + quoted(body.string()) + " > " + quoted((scratch / "version").string());
  }
  command += " 2> " + quoted(errors.string());

  Answer answer;
  if (int status = run(command); status != 0) {
    answer.error = clientName(client) + " failed (" + std::to_string(status) + "): " + readFile(errors);
    return answer;
  }
  if (client == Client::Nghttp) {
    nlohmann::json log = nlohmann::json::parse(readFile(har), nullptr, false);
    if (log.is_discarded() || log["log"]["entries"].size() != 1) {
      answer.error = "nghttp wrote no HAR entry: " + readFile(errors);
      return answer;
    }
    const nlohmann::json& response = log["log"]["entries"][0]["response"];
    answer.status = response["status"].get<int>();
    answer.protocol = "2";
    for (const auto& field : response["headers"]) {
      const std::string name = field["name"].get<std::string>();
      if (!name.starts_with(":")) addField(answer, name, field["value"].get<std::string>());
    }
  } else {
    parseCurlHead(readFile(head), answer);
    answer.protocol = readFile(scratch / "version");
  }
  answer.body = c.method == "HEAD" ? "" : readFile(body);
  return answer;
}

// What each protocol may differ in: the time, and HTTP/1's own connection fields.
bool comparable(const std::string& field) {
  return field != "date" && field != "connection" && field != "keep-alive" && field != "transfer-encoding";
}

// `got` against `expected` (the HTTP/1.1 answer): the same status, fields and body.
void expectSameAnswer(const Answer& expected, const Answer& got) {
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.protocol, "2");
  EXPECT_EQ(got.status, expected.status);
  std::map<std::string, std::string> want;
  std::map<std::string, std::string> have;
  for (const auto& [name, value] : expected.fields)
    if (comparable(name)) want.emplace(name, value);
  for (const auto& [name, value] : got.fields)
    if (comparable(name)) have.emplace(name, value);
  EXPECT_EQ(have, want);
  EXPECT_EQ(got.body.size(), expected.body.size());
  EXPECT_TRUE(got.body == expected.body) << "the bodies differ";
}

void copySite(const TempDir& dir) {
  fs::copy(e2e::sourceDir() / "templates", dir.path() / "templates", fs::copy_options::recursive);
  fs::copy(e2e::sourceDir() / "static", dir.path() / "static", fs::copy_options::recursive);
  // A compressed sibling as a deployment ships one: the gzip answer is then the same bytes each time.
  run("gzip -k -n -9 " + quoted((dir.path() / "static/css/style.css").string()));
}

// One server with HTTPS on and one serving plain HTTP only, both sending contact messages to a stand-in Bot
// API; and a scratch folder for the clients' files.
class Http2Site : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveProgram("curl") || !haveProgram("nghttp")) return;
    pki_ = new tlstest::TestPki();
    bot_ = new contacttest::FakeBotApi();
    const std::map<std::string, std::string> common = {{"TELEGRAM_BOT_TOKEN", "123456:token"},
                                                       {"TELEGRAM_CHAT_ID", "-1001234"},
                                                       {"TELEGRAM_API_URL", bot_->url()},
                                                       {"HTTP_PROXY", ""},
                                                       {"http_proxy", ""},
                                                       {"DOMAIN", kDomain},
                                                       {"HSTS_MAX_AGE", "600"}};
    std::string why;
    httpsDir_ = new TempDir();
    copySite(*httpsDir_);
    const tlstest::CertificateFiles files = pki_->issue("localhost");
    httpsPort_ = e2e::freePort();
    auto env = common;
    env["TLS_CERT_FILE"] = files.certificate.string();
    env["TLS_KEY_FILE"] = files.key.string();
    env["HTTPS_PORT"] = std::to_string(httpsPort_);
    https_ = ServerProcess::startListening(httpsDir_->path(), env, &why).release();
    ASSERT_NE(https_, nullptr) << why;
    ASSERT_TRUE(https_->waitUntilListening(httpsPort_)) << https_->stderrText();
    plainDir_ = new TempDir();
    copySite(*plainDir_);
    plain_ = ServerProcess::startListening(plainDir_->path(), common, &why).release();
    ASSERT_NE(plain_, nullptr) << why;
    scratch_ = new TempDir();
  }
  static void TearDownTestSuite() {
    delete scratch_;
    delete plain_;
    delete plainDir_;
    delete https_;
    delete httpsDir_;
    delete bot_;
    delete pki_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (scratch_ == nullptr) GTEST_SKIP() << "curl or nghttp is missing (nghttp2-client)";
  }

  static Answer fetch(Client client, const std::string& origin, const Case& c) {
    return ::fetch(client, origin, c, pki_->caFile(), scratch_->path());
  }

  // Every route, as a client from `clientAddress` sends it (the peer is a trusted loopback proxy, so each
  // client sees the contact form's cooldown begin with its own first message).
  static std::vector<Case> routes(const std::string& origin, const std::string& clientAddress) {
    // The entity tags to revalidate with, as an HTTP/1.1 client got them.
    const Answer page = fetch(Client::CurlHttp1, origin, {"", 0, "GET", "/", {}, "", false});
    const Answer file =
        fetch(Client::CurlHttp1, origin, {"", 0, "GET", "/static/css/style.css", {}, "", false});
    const std::string pageTag = page.fields.contains("etag") ? page.fields.at("etag") : "";
    const std::string fileTag = file.fields.contains("etag") ? file.fields.at("etag") : "";
    const std::string form = "name=Ann&email=ann%40example.org&message=Hallo+daar";
    const std::vector<std::pair<std::string, std::string>> formFields = {
        {"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", clientAddress}};
    return {
        {"home page", 200, "GET", "/", {}, "", false},
        {"contact page", 200, "GET", "/contact", {}, "", false},
        {"about page", 200, "GET", "/over-mij", {}, "", false},
        {"privacy page", 200, "GET", "/privacy", {}, "", false},
        {"a path no route claims", 200, "GET", "/no-such-page?x=1", {}, "", false},
        {"page HEAD", 200, "HEAD", "/", {}, "", false},
        {"page gzip", 200, "GET", "/over-mij", {}, "", true},
        {"page revalidated", 304, "GET", "/", {{"If-None-Match", pageTag}}, "", false},
        {"health", 200, "GET", "/health", {}, "", false},
        {"health by POST", 200, "POST", "/health", {}, "", false},
        {"robots.txt", 200, "GET", "/robots.txt", {}, "", false},
        {"sitemap.xml", 200, "GET", "/sitemap.xml", {}, "", false},
        {"static file", 200, "GET", "/static/css/style.css", {}, "", false},
        {"static file range", 206, "GET", "/static/css/style.css", {{"Range", "bytes=10-29"}}, "", false},
        {"static file gzip", 200, "GET", "/static/css/style.css", {}, "", true},
        {"static file HEAD", 200, "HEAD", "/static/css/style.css", {}, "", false},
        {"static file revalidated",
         304,
         "GET",
         "/static/css/style.css",
         {{"If-None-Match", fileTag}},
         "",
         false},
        {"static image", 200, "GET", "/static/share-image.png", {}, "", false},
        {"static listing", 200, "GET", "/static/", {}, "", false},
        {"missing static file", 404, "GET", "/static/none.css", {}, "", false},
        {"redirect to the folder", 301, "GET", "/static", {}, "", false},
        {"redirect of a dotted path", 301, "GET", "/a/../over-mij", {}, "", false},
        {"contact form sent", 200, "POST", "/contact", formFields, form, false},
        {"contact form again: cooldown", 200, "POST", "/contact", formFields, form, false},
    };
  }

  // The plain port of the server with HTTPS on keeps /health and the challenges, and redirects the rest.
  static std::vector<Case> redirects(const std::string&, const std::string&) {
    return {
        {"page to HTTPS", 301, "GET", "/contact?x=1", {}, "", false},
        {"HEAD to HTTPS", 301, "HEAD", "/over-mij", {}, "", false},
        {"POST to HTTPS",
         308,
         "POST",
         "/contact",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         "a=b",
         false},
        {"health stays", 200, "GET", "/health", {}, "", false},
        {"challenges stay", 404, "GET", "/.well-known/acme-challenge/x", {}, "", false},
    };
  }

  // Runs the table that `table` makes for each client (its own address each) against `origin`: the
  // HTTP/1.1 answers have the statuses the table says, and each HTTP/2 client's answers are the same.
  static void expectEveryCaseAsOverHttp1(const std::string& origin,
                                         std::vector<Case> (*table)(const std::string&, const std::string&),
                                         int firstAddress) {
    std::vector<Answer> expected;
    int address = firstAddress;
    for (const Case& c : table(origin, "198.51.100." + std::to_string(address++))) {
      SCOPED_TRACE("HTTP/1.1: " + c.name);
      expected.push_back(fetch(Client::CurlHttp1, origin, c));
      EXPECT_EQ(expected.back().error, "");
      EXPECT_EQ(expected.back().protocol, "1.1");
      EXPECT_EQ(expected.back().status, c.status);
      if (c.gzip) {
        EXPECT_EQ(expected.back().fields["content-encoding"], "gzip");
      }
      if (c.name == "contact form sent") {
        EXPECT_NE(expected.back().body.find(kThankYou), std::string::npos);
      }
      if (c.name == "contact form again: cooldown") {
        EXPECT_NE(expected.back().body.find(kCooldown), std::string::npos);
      }
    }
    for (Client client : {Client::CurlHttp2, Client::Nghttp}) {
      const std::vector<Case> cases = table(origin, "198.51.100." + std::to_string(address++));
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(clientName(client) + ": " + cases[i].name);
        expectSameAnswer(expected[i], fetch(client, origin, cases[i]));
      }
    }
  }

  static inline tlstest::TestPki* pki_ = nullptr;
  static inline contacttest::FakeBotApi* bot_ = nullptr;
  static inline TempDir* httpsDir_ = nullptr;
  static inline TempDir* plainDir_ = nullptr;
  static inline TempDir* scratch_ = nullptr;
  static inline ServerProcess* https_ = nullptr;
  static inline ServerProcess* plain_ = nullptr;
  static inline int httpsPort_ = 0;
};

TEST_F(Http2Site, EveryRouteOverH2ByAlpnAnswersAsOverHttp1) {
  const std::size_t sentBefore = bot_->received().size();
  expectEveryCaseAsOverHttp1("https://localhost:" + std::to_string(httpsPort_), &routes, 10);
  // One message from each client's first submission; the second was held back by the cooldown.
  EXPECT_TRUE(bot_->waitForRequests(sentBefore + 3));
  EXPECT_EQ(bot_->received().size(), sentBefore + 3);
}

TEST_F(Http2Site, EveryRouteOverH2cWithPriorKnowledgeAnswersAsOverHttp1) {
  const std::size_t sentBefore = bot_->received().size();
  expectEveryCaseAsOverHttp1("http://127.0.0.1:" + std::to_string(plain_->port()), &routes, 20);
  EXPECT_TRUE(bot_->waitForRequests(sentBefore + 3));
  EXPECT_EQ(bot_->received().size(), sentBefore + 3);
}

TEST_F(Http2Site, ThePlainPortRedirectsOverH2cAsOverHttp1) {
  expectEveryCaseAsOverHttp1("http://127.0.0.1:" + std::to_string(https_->port()), &redirects, 30);
}

}  // namespace
