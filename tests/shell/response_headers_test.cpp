// The headers the site adds, seen through its route table: pages get the strict policies and their caching
// rule, every other answer nosniff, and HSTS only when it is configured. Also robots.txt and sitemap.xml.

#include "response_headers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crawler_files.hpp"
#include "server.hpp"
#include "site_pages.hpp"
#include "support/memory_body.hpp"
#include "support/run_task.hpp"
#include "web/http/target.hpp"

namespace {

TEST(HstsMaxAge, OnlyADecimalNumberOfSecondsIsAccepted) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> age;  // when accepted
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {"31536000", 31536000, true},
      {"0", 0, true},
      {"9999999999", 9999999999, true},
      {"99999999999", {}, false},
      {"-1", {}, false},
      {"+5", {}, false},
      {" 60", {}, false},
      {"60 ", {}, false},
      {"1y", {}, false},
      {"max-age=60", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parseHstsMaxAge(c.value);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*parsed, c.age);
    } else {
      EXPECT_NE(parsed.error().find("HSTS_MAX_AGE"), std::string::npos) << parsed.error();
      EXPECT_NE(parsed.error().find("\"" + c.value + "\""), std::string::npos) << parsed.error();
    }
  }
}

std::filesystem::path siteTemplates() {
  const char* source = std::getenv("SITE_SOURCE_DIR");
  return std::filesystem::path(source ? source : "../..") / "templates";
}

class SiteRoutes : public ::testing::Test {
 protected:
  void start(std::optional<std::uint64_t> hstsMaxAge) {
    auto templates = tmpl::parseGlob((siteTemplates() / "*.html").string());
    ASSERT_TRUE(templates) << templates.error().message;
    auto settings = contact::makeContactSettings({});
    ASSERT_TRUE(settings) << settings.error();
    Config config = loadConfig();
    config.Domain = "acme.example";
    config.TelegramBotToken.clear();  // a valid submission then succeeds without sending
    server_ = std::make_unique<Server>(config, std::move(*templates), std::move(*settings),
                                       makeResponseHeaders(hstsMaxAge));
    server_->setupRoutes();
  }

  web::Response answer(const std::string& method, const std::string& target, const std::string& form = "") {
    web::Request request;
    request.method = method;
    request.target = target;
    EXPECT_TRUE(web::splitTarget(request));
    request.remoteAddr = "192.0.2.9:4000";
    testsupport::MemoryBody body(form);
    if (!form.empty()) {
      request.headers.set("Content-Type", "application/x-www-form-urlencoded");
      request.body = &body;
    }
    web::Router::Decision decision = server_->routes().route(request);
    EXPECT_NE(decision.handler, nullptr) << target;
    if (decision.handler == nullptr) return {};
    return testsupport::answerOf(*decision.handler, request);
  }

  std::unique_ptr<Server> server_;
};

struct RouteCase {
  std::string method;
  std::string target;
  std::string form;
  int status;
  bool page;
  std::string cacheControl;  // "" for none
};

const std::vector<RouteCase>& routeCases() {
  static const std::vector<RouteCase> cases = {
      {"GET", "/", "", 200, true, "no-cache"},
      {"GET", "/elsewhere", "", 200, true, "no-cache"},
      {"HEAD", "/over-mij", "", 200, true, "no-cache"},
      {"GET", "/contact", "", 200, true, "no-cache"},
      {"POST", "/contact", "name=Piet&email=p%40x.nl&message=Hallo", 200, true, "no-store"},
      {"POST", "/contact", "name=Piet", 200, true, "no-store"},
      {"GET", "/health", "", 200, false, ""},
      {"GET", "/robots.txt", "", 200, false, ""},
      {"GET", "/sitemap.xml", "", 200, false, ""},
      {"GET", "/static/nothing-here.css", "", 404, false, ""},
  };
  return cases;
}

TEST_F(SiteRoutes, PagesGetThePoliciesAndTheirCachingAndEveryAnswerGetsNosniff) {
  start(std::nullopt);
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.form);
    const web::Response answered = answer(c.method, c.target, c.form);
    const web::Headers sent = answered.sentFields();
    EXPECT_EQ(answered.status, c.status);
    EXPECT_EQ(sent.all("X-Content-Type-Options"), (std::vector<std::string_view>{"nosniff"}));
    EXPECT_FALSE(sent.has("Strict-Transport-Security"));
    EXPECT_EQ(sent.get("Cache-Control").value_or(""), c.cacheControl);
    if (!c.page) {
      EXPECT_FALSE(sent.has("Content-Security-Policy"));
      continue;
    }
    EXPECT_EQ(
        sent.get("Content-Security-Policy"),
        "default-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'");
    EXPECT_EQ(sent.get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(sent.get("Cross-Origin-Opener-Policy"), "same-origin");
    std::string permissions(sent.get("Permissions-Policy").value_or(""));
    for (const char* denied : {"camera=()", "microphone=()", "geolocation=()", "payment=()"})
      EXPECT_NE(permissions.find(denied), std::string::npos) << denied;
    EXPECT_EQ(sent.get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(SiteRoutes, HstsIsSentOnEveryAnswerOnlyWhenConfigured) {
  start(31536000);
  for (const auto& c : routeCases()) {
    SCOPED_TRACE(c.method + " " + c.target);
    const web::Response answered = answer(c.method, c.target, c.form);
    const web::Headers sent = answered.sentFields();
    EXPECT_EQ(sent.all("Strict-Transport-Security"),
              (std::vector<std::string_view>{"max-age=31536000"}));
  }
}

TEST_F(SiteRoutes, RobotsAllowEverythingAndNameTheSitemapWhichListsThePages) {
  start(std::nullopt);
  web::Response robots = answer("GET", "/robots.txt");
  EXPECT_EQ(robots.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\n\nSitemap: https://acme.example/sitemap.xml\n");

  web::Response sitemap = answer("GET", "/sitemap.xml");
  EXPECT_EQ(sitemap.headers.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(sitemap.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url><loc>https://acme.example/</loc></url>\n"
            "  <url><loc>https://acme.example/over-mij</loc></url>\n"
            "  <url><loc>https://acme.example/contact</loc></url>\n"
            "</urlset>\n");
}

TEST(SitemapXml, ADomainWithMarkupStaysWellFormed) {
  std::string xml = sitemapXml("a&b<c>", sitemapPaths());
  EXPECT_EQ(xml.find("a&b"), std::string::npos);
  EXPECT_NE(xml.find("<loc>https://a&amp;b&lt;c&gt;/contact</loc>"), std::string::npos) << xml;
}

}  // namespace
